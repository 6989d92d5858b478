// The add-backend wizard.
#include "zelvane/client/app/add_backend_wizard.h"

#include "zelvane/client/app/http_login.h"
#include "zelvane/client/app/local_login.h"
#include "zelvane/client/backends/aws_backend_client.h"
#include "zelvane/client/backends/http_backend_client.h"
#include "zelvane/client/backends/local_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/common/base/base_authenticator.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/strings.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/config/http_backend_config.h"
#include "zelvane/common/config/local_backend_config.h"
#include "zelvane/common/gui/aws_login.h"
#include "zelvane/common/gui/base_login.h"
#include "zelvane/common/gui/item_rects.h"
#include "zelvane/common/gui/widgets.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

namespace zelvane {

namespace {

// Error texts shown in the type step are cut to at most this many characters.
constexpr size_t MAX_ERROR_LENGTH = 127;

// Dereferences the configuration's strings, so the configuration must be loaded before any wizard
// title or button is drawn.
const Strings &strings() {
    return *Config::config_struct()->strings;
}

} // namespace

// Built once on first use; the order here is the order of the radio buttons, and the BACKEND_NONE
// entry is skipped when they are drawn.
const std::vector<BackendType> &backend_types() {
    static const std::vector<BackendType> types = {{BACKEND_NONE, "None"},
                                                   {BACKEND_ZELVANE_PUBLIC, "Zelvane Public"},
                                                   {BACKEND_LOCAL, "Local"},
                                                   {BACKEND_HTTP, "HTTP"}};
    return types;
}

AddBackendWizard::AddBackendWizard(AddBackend add_backend, CloudSettings cloud)
    : add_backend(std::move(add_backend)), cloud(std::move(cloud)), logger(get_logger("Client")) {}

AddBackendWizard::~AddBackendWizard() = default;

std::string AddBackendWizard::popup_title() {
    return strings().add_backend_title;
}

void AddBackendWizard::open_popup() const {
    ImGui::OpenPopup(popup_title().c_str());
}

// Called every frame; show_add_backend ends the popup itself on every path, so no EndPopup follows
// here. The cancel check runs whether or not the modal is open, so a page cancelled in this frame
// is dropped at once.
void AddBackendWizard::draw_popup() {
    if (ImGui::BeginPopupModal(popup_title().c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        show_add_backend();
    }
    // A page's "Cancel" closed the popup in this frame: whoever waits for its login learns it now.
    const std::shared_ptr<BaseLogin> current = page();
    if (current && current->is_cancelled()) {
        drop_page(current);
    }
}

bool AddBackendWizard::has_page() const {
    std::lock_guard lock(page_mutex);
    return login_page != nullptr;
}

// Returns a copy of the shared pointer under the lock, so the caller keeps the page alive even if
// set_page replaces it meanwhile.
std::shared_ptr<BaseLogin> AddBackendWizard::page() const {
    std::lock_guard lock(page_mutex);
    return login_page;
}

void AddBackendWizard::set_page(std::shared_ptr<BaseLogin> page) {
    std::lock_guard lock(page_mutex);
    login_page = std::move(page);
}

// Only a dropped public login (AwsLogin) counts as declined; dropping a local or HTTP page changes
// no counter.
void AddBackendWizard::drop_page(const std::shared_ptr<BaseLogin> &current) {
    if (std::dynamic_pointer_cast<AwsLogin>(current)) {
        ++declined_public_logins;
    }
    set_page(nullptr);
}

void AddBackendWizard::start_public_login() {
    set_page(std::make_shared<AwsLogin>(cloud));
}

// Returns false and changes nothing when no request is pending; otherwise it puts the public login
// page in place before opening, so the popup skips the type step.
bool AddBackendWizard::open_if_public_backend_requested() {
    if (!take_public_backend_request()) {
        return false;
    }
    start_public_login();
    open_popup();
    return true;
}

// No page means the type step; a page without an authenticator draws its own form; a page with one
// shows login progress. Each path calls EndPopup exactly once.
void AddBackendWizard::show_add_backend() {
    std::shared_ptr<BaseLogin> current = page();
    if (current && current->is_cancelled()) {
        drop_page(current);
        current.reset();
    }
    if (!current) {
        show_backend_type_step();
        ImGui::EndPopup();
        return;
    }
    const std::shared_ptr<BaseAuthenticator> authenticator = current->get_authenticator();
    if (!authenticator) {
        current->render();
        ImGui::EndPopup();
        return;
    }
    // LOGGED_IN clears the page without counting it as declined, DISMISSED drops it through
    // drop_page, and WAITING keeps it for the next frame.
    switch (show_login_progress(*authenticator, *logger)) {
    case LoginProgress::LOGGED_IN:
        register_backend(current);
        set_page(nullptr);
        logger->debug("Closing add backend dialog");
        ImGui::CloseCurrentPopup();
        break;
    case LoginProgress::DISMISSED:
        drop_page(current);
        ImGui::CloseCurrentPopup();
        break;
    case LoginProgress::WAITING:
        break;
    }
    ImGui::EndPopup();
}

// The client type follows the page's dynamic type: local and HTTP pages turn their backend YAML
// node into a config entry, and the public login needs only its authenticator. Any other page type
// throws before add_backend is called.
void AddBackendWizard::register_backend(const std::shared_ptr<BaseLogin> &page) {
    std::shared_ptr<BaseBackendClient> client;
    if (auto local = std::dynamic_pointer_cast<LocalLogin>(page)) {
        const LocalBackendConfig entry = LocalBackendConfig::from_yaml(local->get_backend_node());
        client = std::make_shared<LocalBackendClient>(local->get_authenticator(), entry);
    } else if (auto http = std::dynamic_pointer_cast<HttpLogin>(page)) {
        const HttpBackendConfig entry = HttpBackendConfig::from_yaml(http->get_backend_node());
        client = std::make_shared<HttpBackendClient>(http->get_authenticator(), entry);
    } else if (std::dynamic_pointer_cast<AwsLogin>(page)) {
        client = std::make_shared<AwsBackendClient>(page->get_authenticator());
    } else {
        throw std::runtime_error("DEVELOPER ERROR. login_object type unknown");
    }
    // The application logs "Adding backend {} -> {}" and "Added backend {}" around the registration.
    add_backend(client);
}

void AddBackendWizard::show_backend_type_step() {
    ImGui::TextUnformatted("Step 1: Select a backend type");
    ImGui::Separator();
    for (const BackendType &type : backend_types()) {
        if (type.code == BACKEND_NONE) {
            continue;
        }
        if (ImGui::RadioButton(type.name, selected_code == type.code)) {
            selected_code = type.code;
        }
        note_item_rect(type.name);
    }
    ImGui::Separator();
    if (!error.empty()) {
        ImGui::TextColored(ImVec4(1, 0, 0, 1), "%s", error.c_str());
    }
    // With nothing selected, Next only sets the error and stays on this step; a choice installs
    // the matching login page.
    if (noted_button(strings().next_button.c_str())) {
        if (selected_code == BACKEND_NONE) {
            logger->info("No backend type selected");
            error = std::string("Please select backend type").substr(0, MAX_ERROR_LENGTH);
            return;
        }
        logger->info("Selected backend type: {}", selected_code);
        switch (selected_code) {
        case BACKEND_LOCAL:
            set_page(std::make_shared<LocalLogin>());
            break;
        case BACKEND_HTTP:
            set_page(std::make_shared<HttpLogin>());
            break;
        case BACKEND_ZELVANE_PUBLIC:
            start_public_login();
            break;
        default:
            throw std::runtime_error("DEVELOPER ERROR. backend_type unknown");
        }
        // Selection and error are reset after a choice, so the next time the popup falls back to
        // this step it starts with nothing selected.
        selected_code = BACKEND_NONE;
        error.clear();
    }
    ImGui::SameLine();
    // Cancel on this step also forgets the selection and error before closing.
    if (noted_button(strings().cancel_button.c_str())) {
        selected_code = BACKEND_NONE;
        error.clear();
        ImGui::CloseCurrentPopup();
    }
}

} // namespace zelvane
