// The Engine's application object.
#include "zelvane/server/app/server.h"

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/strings.h"
#include "zelvane/common/cloud/anon_aws_authenticator.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/config/eula.h"
#include "zelvane/common/gui/aws_login.h"
#include "zelvane/common/gui/base_login.h"
#include "zelvane/common/gui/gui_stack_mark.h"
#include "zelvane/common/gui/help_sections.h"
#include "zelvane/common/gui/item_rects.h"
#include "zelvane/common/gui/markdown_renderer.h"
#include "zelvane/common/gui/program_window.h"
#include "zelvane/common/gui/widgets.h"
#include "zelvane/server/app/catalogue/zel_central.h"
#include "zelvane/server/app/engine_guide.h"
#include "zelvane/server/app/job_status_text.h"
#include "zelvane/server/engine/archive_downloader.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <cstring>

#include <sys/resource.h>
#include <unistd.h>

namespace zelvane {

namespace {

// The dialogs' inputs live as long as the process, so that they survive closing and reopening the window.
struct SettingsDialogs {
    // Each open flag is set by a button and makes its popup reopen every frame until the popup
    // clears it or its close box does.
    bool add_backend_open = false;
    bool delete_dialog_open = false;
    bool refusal_open = false;
    // The backend that the delete dialog acts on; -1 means none.
    int delete_target_index = -1;
    DeleteChoices choices;
    // Fixed buffers, because ImGui::InputText edits a char array in place. They are not cleared
    // after an add, so the last entry stays in the fields.
    char new_name[128] = "";
    char new_directory[1024] = "";
    std::string add_error;
};

// A function-local static, built on first use. It is shared by every Server in the process and
// outlives any one window.
SettingsDialogs &dialogs() {
    static SettingsDialogs state;
    return state;
}

// Niceness of the job's threads (the window's thread keeps 0).
constexpr int JOB_NICENESS = 10;

// PanelColor holds red, green, blue and alpha in the order ImVec4 expects, so the components map
// one to one.
ImVec4 imvec(const PanelColor &c) {
    return ImVec4(c[0], c[1], c[2], c[3]);
}

} // namespace

Server::Server(ServerOptions options_)
    : logger(get_logger("Server")), options(std::move(options_)), config(Config::config_struct()),
      about_window(config->strings->engine_title), dir_picker("Select Directory") {
    logger->debug("Server::Server()");
    program_window = std::make_unique<ProgramWindow>("server");
    // Both callbacks capture `this`. The destructor resets program_window first, so the window and
    // its callbacks are gone before any other member is destroyed.
    program_window->set_windows([this] { show_windows(); });
    program_window->set_content([this] { show_content(); });
    logger->debug("Server::Server() complete");
    // The help sections are built and the config checked once, at construction. validation_errors_
    // then decides between the login screen and the ERRORS window.
    build_usage_sections();
    validate_config();
}

Server::~Server() {
    logger->debug("Server::~Server()");
    // An explicit reset, so that the window goes down before the other members, whatever their
    // order of declaration.
    program_window.reset();
    logger->debug("Server::~Server() complete");
}

GLFWwindow *Server::window() const {
    return program_window->window();
}

GuiShell &Server::shell() {
    return program_window->shell();
}

GuiShell::Hooks Server::hooks() {
    return program_window->hooks();
}

void Server::custom_main_loop() {
    program_window->main_loop();
}

void Server::build_usage_sections() {
    usage_sections_ = build_help_sections(engine_guide_text(), logger);
}

void Server::validate_config() {
    // Data directories are only created and enabled when the config has no errors. The config file
    // is written only if that step reports a change, and the record lock is held throughout. The
    // validation text is rebuilt afterwards in every case.
    if (!has_config_errors(config_error_text())) {
        auto lock = Config::lock_record();
        if (enable_created_data_directories(*config, logger)) {
            Config::write_instance();
        }
    }
    validation_errors_ = validate_engine_config(*config, config_error_text(), logger);
}

void Server::guarded(const std::function<void()> &draw) {
    // The mark records ImGui's stack depths before drawing. After an exception, restore() pops any
    // Begin/Push that the interrupted code left open, so the frame can still end without
    // mismatched stacks.
    GuiStackMark mark;
    try {
        draw();
    } catch (const std::exception &e) {
        mark.restore();
        logger->error("Exception in custom_main_loop: {}", e.what());
        // While this flag is set, show_windows and show_content draw nothing but the error popup,
        // until its OK button clears the flag.
        unexpected_error_ = true;
        unexpected_error_text_ = e.what();
    }
}

void Server::show_windows() {
    // Skipped entirely while the error popup is pending, so a failing draw step does not throw
    // again on every frame.
    if (unexpected_error_) {
        return;
    }
    guarded([this] {
        ShellMenus &menus = shell().menus();
        const Strings &strings = *config->strings;
        show_how_to(menus.show_how_to, usage_sections_, strings.how_to_use_title, strings.ok_button);
        about_window.show(menus.show_about, strings.about_title);
        show_config_editor();
    });
}

void Server::show_content() {
    if (!unexpected_error_) {
        guarded([this] {
            // The Eula object is created lazily, on the first frame that reaches content. Until
            // the user accepts, the early return keeps the main window hidden, and declining also
            // asks the shell to close the window.
            if (!eula) {
                eula = std::make_shared<Eula>(config->share_path);
            }
            if (!eula->is_accepted()) {
                const Strings &strings = *config->strings;
                switch (show_eula(strings.eula_prompt, strings.accept_button, strings.decline_button)) {
                case EulaChoice::ACCEPT:
                    eula->set_engine_accepted(true);
                    break;
                case EulaChoice::DECLINE:
                    eula->set_engine_accepted(false);
                    shell().request_close();
                    break;
                case EulaChoice::NONE:
                    break;
                }
                return;
            }
            show_main_window();
        });
    }
    // Outside guarded and called every frame, so the popup also appears on the very frame in which
    // guarded set the flag.
    show_unexpected_error();
}

void Server::show_unexpected_error() {
    if (!unexpected_error_) {
        return;
    }
    // Opened on every frame while the flag is set. Reopening a popup that is already open does
    // nothing.
    ImGui::OpenPopup("Unexpected Error");
    if (ImGui::BeginPopupModal("Unexpected Error", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted(
            "An unexpected error was just experienced. You may need to close and re-open this application.");
        // The reason (a refused job start names the setting or file at fault), so that the user need not read the
        // console; wrapped, as it may quote a long path.
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 40.0f);
        ImGui::TextUnformatted(unexpected_error_text_.c_str());
        ImGui::PopTextWrapPos();
        note_item_rect("unexpected_error_reason");
        ImGui::Separator();
        // The failed step left no half-drawn state behind (the stacks were restored), so the window goes on.
        if (noted_button("OK##unexpected_error")) {
            // Clearing both fields lets show_windows and show_content draw again from the next
            // frame.
            unexpected_error_ = false;
            unexpected_error_text_.clear();
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}

void Server::make_central(std::shared_ptr<AnonAwsAuthenticator> authenticator) {
    // The engine options are copied, so the stored options stay as given and a second central
    // would start from the same values.
    EngineOptions engine_options = options.engine;
    if (!engine_options.fetcher) {
        engine_options.fetcher = std::make_shared<ArchiveDownloader>();
    }
    // The job thread, and the workers it starts, yield the processor to the window: the GUI keeps drawing at full
    // speed while every core works on the job.
    engine_options.on_stage = [next = std::move(engine_options.on_stage)](JobStage stage) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), JOB_NICENESS);
        if (next) {
            next(stage);
        }
    };
    // The status panel shows the transfers and MD5 checks of the archive downloader.
    if (auto archive = std::dynamic_pointer_cast<ArchiveDownloader>(engine_options.fetcher)) {
        panels_.set_downloader_source([archive] { return archive->downloader(); });
    }
    central_ = std::make_shared<ZelCentral>(std::move(authenticator), std::move(engine_options));
    // While the first query runs, current_query() is nonzero, and show_main_window shows the query
    // modal instead of the table.
    central_->request_first_query();
}

void Server::show_main_window() {
    // The modal is reopened on every frame while a query is running, and the early return keeps
    // the table from being drawn underneath it.
    if (central_ && central_->current_query() != 0) {
        ImGui::OpenPopup("Query in progress...");
        query_popup_open = true;
        if (ImGui::BeginPopupModal("Query in progress...", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            ImGui::Text("%c query in progress...", spinner_char());
            ImGui::EndPopup();
        }
        return;
    }
    if (query_popup_open) {
        // A modal that is no longer submitted would keep blocking input: close it explicitly.
        query_popup_open = false;
        if (ImGui::BeginPopupModal("Query in progress...", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
    }
    if (central_) {
        constexpr ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                          ImGuiTableFlags_Hideable | ImGuiTableFlags_Borders;
        // Two stretch columns in a 0.2 : 0.8 ratio: the object list and the selected object's
        // panels.
        if (ImGui::BeginTable("main_table", 2, flags)) {
            ImGui::TableSetupColumn("ODA Objects", ImGuiTableColumnFlags_WidthStretch, 0.2f);
            ImGui::TableSetupColumn("Object Info", ImGuiTableColumnFlags_WidthStretch, 0.8f);
            ImGui::TableHeadersRow();
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            panels_.object_table(*central_);
            ImGui::TableSetColumnIndex(1);
            panels_.object_info_table(*central_);
            ImGui::EndTable();
        }
        return;
    }
    // With no central yet, a valid config leads to the login choice and an invalid one to the
    // ERRORS window.
    if (validation_errors_.empty()) {
        show_login_choice();
        return;
    }
    logger->trace("Showing config errors in show_validate_config()");
    ImGui::Begin("ERRORS", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::TextUnformatted(validation_errors_.c_str());
    ImGui::End();
}

void Server::show_login_choice() {
    const Strings &strings = *config->strings;
    const float line = ImGui::GetTextLineHeightWithSpacing();
    const float free_height = ImGui::GetContentRegionAvail().y;
    // Centres two lines vertically: the prompt and the button. For example, 400 px free with 20 px
    // lines gives a 180 px offset. When space is short the offset would be negative, so the cursor
    // is left where it is.
    const float top = (free_height - 2.0f * line) * 0.5f;
    if (top > 0.0f) {
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + top);
    }
    center_text_cursor(strings.get_started_button.c_str());
    ImGui::TextUnformatted(strings.get_started_button.c_str());
    center_text_cursor(strings.ok_button.c_str());
    if (noted_button(strings.ok_button.c_str())) {
        // "require" means local resources only: the central is built at once with no
        // authenticator, and the login popup is never opened.
        if (config->server_zelvane_public_local == "require") {
            logger->debug("Using only local resources. No login required");
            make_central(nullptr);
        } else {
            logger->debug("Using non-local resources. Create login object");
            login_ = std::make_shared<AwsLogin>(options.cloud);
        }
    }
    // The login popup is reopened on every frame while a login object exists, and resetting login_
    // is what ends it.
    if (login_) {
        ImGui::OpenPopup("Login");
    }
    if (ImGui::BeginPopupModal("Login", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        // show_login_popup calls ImGui::EndPopup itself, so that call must stay paired with this
        // BeginPopupModal succeeding.
        show_login_popup();
    }
}

void Server::show_login_popup() {
    // After a cancel, login_ is null, so both branches below are skipped, but EndPopup is still
    // reached.
    if (login_ && login_->is_cancelled()) {
        logger->debug("Login canceled");
        login_.reset();
        ImGui::CloseCurrentPopup();
    }
    // The login form is drawn until it produces an authenticator. After that, the popup shows the
    // authentication progress instead.
    if (login_ && !login_->get_authenticator()) {
        login_->render();
    } else if (login_) {
        switch (show_login_progress(*login_->get_authenticator(), *logger)) {
        case LoginProgress::LOGGED_IN: {
            logger->debug("Login successful");
            auto anonymous = std::dynamic_pointer_cast<AnonAwsAuthenticator>(login_->get_authenticator());
            if (!anonymous) {
                // The exception is caught by guarded, and its text appears in the "Unexpected
                // Error" popup.
                throw std::runtime_error("DEVELOPER ERROR: login_object->authenticator is not AnonAwsAuthenticator");
            }
            // The central is built before login_ is reset. From the next frame, show_main_window
            // takes the central branch and no longer reaches this popup.
            make_central(anonymous);
            login_.reset();
            ImGui::CloseCurrentPopup();
            break;
        }
        case LoginProgress::DISMISSED:
            login_.reset();
            ImGui::CloseCurrentPopup();
            break;
        case LoginProgress::WAITING:
            break;
        }
    }
    ImGui::EndPopup();
}

void Server::show_config_editor() {
    ShellMenus &menus = shell().menus();
    const Strings &strings = *config->strings;
    if (menus.show_settings) {
        ImGui::OpenPopup(strings.configuration_title.c_str());
    }
    // The close box writes false into menus.show_settings, which stops the reopening above. When
    // the popup is closed, the function returns before taking the record lock.
    if (!ImGui::BeginPopupModal(strings.configuration_title.c_str(), &menus.show_settings,
                                ImGuiWindowFlags_AlwaysAutoResize)) {
        return;
    }
    bool changed = false;
    // The lock is held until the function returns, so Config::write_instance below also runs under
    // it, as in validate_config.
    auto record_lock = Config::lock_record();
    changed |= show_language(*config, strings.language_label, logger);
    if (ImGui::Checkbox(strings.enable_viewports_label.c_str(), &config->imgui_enable_viewports)) {
        changed = true; // this GUI library has no platform windows: the setting is stored for the next start
    }
    if (ImGui::Checkbox(strings.enable_dark_mode_label.c_str(), &config->imgui_enable_dark_mode)) {
        if (config->imgui_enable_dark_mode) {
            ImGui::StyleColorsDark();
        } else {
            ImGui::StyleColorsLight();
        }
        changed = true;
    }
    if (ImGui::SliderFloat(strings.font_size_label.c_str(), &config->imgui_font_size, 8.0f, 32.0f, "%.1f")) {
        // Fonts are scaled relative to a 13 px base: a size of 26 gives a scale of 2.0.
        ImGui::GetIO().FontGlobalScale = config->imgui_font_size / 13.0f;
        changed = true;
    }
    changed |= show_memory_limit();
    float min_disk = config->server_engine_min_disk_space_GB;
    const bool edited = ImGui::InputFloat(strings.min_disk_space_label.c_str(), &min_disk, 0.1f, 1.0f, "%.1f GB");
    // Typing is stored at once but counts (and is saved) only when the editing ends; a step button ends at once.
    const bool done = ImGui::IsItemDeactivatedAfterEdit() || (edited && !ImGui::IsItemActive());
    // The edited value is written back on every frame while typing. For example, typing 0.5 stores
    // 0.5 at once, but it is raised to 1.0 and saved only once editing ends.
    config->server_engine_min_disk_space_GB = min_disk;
    if (done) {
        if (config->server_engine_min_disk_space_GB < 1.0f) {
            config->server_engine_min_disk_space_GB = 1.0f;
        }
        changed = true;
    }
    ImGui::SameLine();
    help_marker("Specifies the minimum amount of disk space to leave available. This is checked frequently to avoid "
                "filling your drive.");
    if (ImGui::Checkbox(strings.iq_default_label.c_str(), &config->server_engine_iq_default)) {
        changed = true;
    }
    ImGui::SameLine();
    help_marker("Raw data processing allows more detailed analysis than simply looking at the spectrogram, but is much "
                "more disk intensive. Please ensure that you have ample storage available.");
    changed |= show_local_backends_table();
    changed |= show_add_local_backend();
    changed |= show_delete_data_directory();
    ImGui::EndPopup();
    // At most one write per frame, however many settings changed. A running central is told about
    // the change so that it picks up the new values.
    if (changed) {
        Config::write_instance();
        if (central_) {
            central_->on_config_changed();
        }
    }
}

bool Server::show_memory_limit() {
    const Strings &strings = *config->strings;
    static const char *const methods[] = {"percent used", "percent free", "GB used", "GB free"};
    bool changed = false;
    int &method = config->server_engine_memory_limit_method;
    // The combo index is the stored method; 4 is the number of entries in methods.
    if (ImGui::Combo(strings.memory_limit_method_label.c_str(), &method, methods, 4)) {
        changed = true;
    }
    ImGui::SameLine();
    help_marker("Defines how memory (RAM) is limited to avoid out-of-memory errors. There are hard-coded settings to "
                "prevent more than 80% of the available memory from being used. Please note: the memory check is "
                "only made at the beginning of each processing stage. Please avoid starting other RAM heavy "
                "processing after starting the processing of a collection.");
    float minimum = 0.0f;
    float maximum = 100.0f;
    // The slider range follows the method: 10 to 80 for percent used, 20 to 90 for percent free, 1
    // to 64 for either GB method, and 0 to 100 for any other stored value.
    switch (method) {
    case 0:
        minimum = 10.0f, maximum = 80.0f;
        break;
    case 1:
        minimum = 20.0f, maximum = 90.0f;
        break;
    case 2:
    case 3:
        minimum = 1.0f, maximum = 64.0f;
        break;
    default:
        break;
    }
    if (ImGui::SliderFloat(strings.memory_limit_label.c_str(), &config->server_engine_memory_limit, minimum, maximum,
                           "%.1f %%")) {
        changed = true;
    }
    return changed;
}

bool Server::show_local_backends_table() {
    const Strings &strings = *config->strings;
    SettingsDialogs &state = dialogs();
    bool changed = false;
    std::vector<std::string> names;
    for (const auto &backend : config->server_local_backends) {
        names.push_back(backend.name);
    }
    ImGui::TextUnformatted(strings.local_backends_title.c_str());
    constexpr ImGuiTableFlags flags =
        ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable | ImGuiTableFlags_Hideable | ImGuiTableFlags_Borders;
    if (ImGui::BeginTable("##local_backends", 7, flags)) {
        for (const char *column : {"Status", "Active", "Name", "Data Directory", "Free", "Used", "Actions"}) {
            ImGui::TableSetupColumn(column);
        }
        ImGui::TableHeadersRow();
        for (size_t i = 0; i < config->server_local_backends.size(); ++i) {
            const LocalBackendConfig &backend = config->server_local_backends[i];
            const int index = static_cast<int>(i);
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            if (backend.enable) {
                ImGui::TextColored(imvec(GREEN), "%s %s", GLYPH_CHECK, strings.available_text.c_str());
            } else {
                ImGui::TextColored(imvec(RED), "%s %s", GLYPH_CROSS, strings.missing_text.c_str());
            }
            ImGui::TableNextColumn();
            // The "##" prefix hides the label, and the row index keeps each radio button's ID
            // unique.
            const std::string radio = fmt::format("##local_backend_{}", index);
            // Clicking writes this row's index into server_current_local_backend, which selects it
            // as the current backend.
            if (ImGui::RadioButton(radio.c_str(), &config->server_current_local_backend, index)) {
                changed = true;
            }
            note_item_rect(radio);
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(names[i].c_str());
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(backend.data_directory.c_str());
            ImGui::TableNextColumn();
            // Byte counts are shown in decimal gigabytes (1e9 bytes).
            ImGui::Text("%.2f GB", static_cast<double>(backend.free_space) / 1e9);
            ImGui::TableNextColumn();
            ImGui::Text("%.2f GB", static_cast<double>(backend.used_bytes) / 1e9);
            ImGui::TableNextColumn();
            const std::string trash = fmt::format("{}##{}", GLYPH_TRASH, index);
            if (noted_button(trash.c_str())) {
                // The current backend cannot be removed, so clicking its button opens the refusal
                // popup instead.
                if (index == config->server_current_local_backend) {
                    logger->debug("Can't remove the currently selected backend");
                    state.refusal_open = true;
                } else {
                    logger->debug("Remove backend {}", index);
                    // Only the target is recorded here. The dialog itself is drawn by
                    // show_delete_data_directory, which show_config_editor calls later in the same
                    // frame.
                    state.delete_target_index = index;
                    state.delete_dialog_open = true;
                }
            }
        }
        ImGui::EndTable();
    }
    if (state.refusal_open) {
        ImGui::OpenPopup("Sorry, can't do that.");
    }
    if (ImGui::BeginPopupModal("Sorry, can't do that.", &state.refusal_open, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted("Sorry, you can't remove the currently selected local backend. Please select a "
                               "different backend and try again.");
        ImGui::Separator();
        if (noted_button("OK##refusal")) {
            state.refusal_open = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    return changed;
}

bool Server::show_add_local_backend() {
    SettingsDialogs &state = dialogs();
    bool changed = false;
    if (noted_button("Add Local Backend")) {
        logger->debug("Add Local Backend");
        state.add_backend_open = true;
    }
    if (state.add_backend_open) {
        ImGui::OpenPopup("Add New Local Backend");
    }
    if (!ImGui::BeginPopupModal("Add New Local Backend", &state.add_backend_open, ImGuiWindowFlags_AlwaysAutoResize)) {
        return false;
    }
    ImGui::InputText("Name", state.new_name, sizeof(state.new_name));
    note_item_rect("Name");
    ImGui::InputText("Data Directory", state.new_directory, sizeof(state.new_directory));
    note_item_rect("Data Directory");
    ImGui::SameLine();
    if (noted_button("Browse")) {
        dir_picker.open();
    }
    dir_picker.display();
    if (dir_picker.has_selected()) {
        const std::string chosen = dir_picker.get_selected().string();
        // snprintf truncates a chosen path that is longer than the buffer, and always
        // NUL-terminates it.
        std::snprintf(state.new_directory, sizeof(state.new_directory), "%s", chosen.c_str());
        dir_picker.clear_selected();
    }
    if (!state.add_error.empty()) {
        ImGui::TextColored(imvec(RED), "%s", state.add_error.c_str());
    }
    if (noted_button("Add")) {
        // An empty text means the name and directory passed the check. Otherwise the message stays
        // in add_error and is shown above the buttons on every frame until the next Add.
        state.add_error = check_new_local_backend(*config, state.new_name, state.new_directory);
        if (state.add_error.empty()) {
            add_local_backend(*config, state.new_name, state.new_directory);
            changed = true;
            state.add_backend_open = false;
            ImGui::CloseCurrentPopup();
        }
    }
    ImGui::SameLine();
    if (noted_button("Cancel")) {
        state.add_backend_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
    return changed;
}

bool Server::show_delete_data_directory() {
    SettingsDialogs &state = dialogs();
    if (state.delete_dialog_open) {
        ImGui::OpenPopup("Delete Data Directory?");
    }
    if (!ImGui::BeginPopupModal("Delete Data Directory?", &state.delete_dialog_open,
                                ImGuiWindowFlags_AlwaysAutoResize)) {
        return false;
    }
    bool changed = false;
    auto &backends = config->server_local_backends;
    const int index = state.delete_target_index;
    // The index is checked again on every frame, because the backend list may have shrunk since
    // the trash button recorded it.
    if (index < 0 || static_cast<size_t>(index) >= backends.size()) {
        // The list changed under the dialog; there is nothing left to remove.
        state.delete_dialog_open = false;
        state.delete_target_index = -1;
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return false;
    }
    const LocalBackendConfig &entry = backends[static_cast<size_t>(index)];
    // The checkboxes write into state.choices, which lives in the static dialog state, so the
    // ticks carry over to the next delete dialog.
    if (entry.enable) {
        ImGui::TextUnformatted(entry.data_directory_path().string().c_str());
        ImGui::TextUnformatted("Do you want to delete any data files associated with this backend?");
        ImGui::Checkbox(fmt::format("Delete Download {:.1f} GB of Download Files?", entry.download_bytes / 1e9).c_str(),
                        &state.choices.downloads);
        note_item_rect("delete_downloads");
        ImGui::Checkbox(fmt::format("Delete {:.1f} GB of Public Files?", entry.public_bytes / 1e9).c_str(),
                        &state.choices.public_files);
        ImGui::Checkbox(fmt::format("Delete {:.1f} GB of Prep Files?", entry.prep_bytes / 1e9).c_str(),
                        &state.choices.prep);
        // Tag files are shown in megabytes (1e6 bytes), unlike the other kinds, which are in
        // gigabytes.
        ImGui::Checkbox(fmt::format("Delete {:.1f} MB of Tag Files?", entry.tag_bytes / 1e6).c_str(),
                        &state.choices.tags);
    } else {
        ImGui::TextUnformatted("This backend is disabled. You can remove it without deleting any data files.");
    }
    ImGui::Separator();
    if (noted_button("Remove")) {
        // A file that cannot be deleted keeps the entry (its files are not all gone) and leaves the frame: the
        // "Unexpected Error" popup names it.
        remove_local_backend(*config, index, state.choices, logger);
        changed = true;
        state.delete_dialog_open = false;
        state.delete_target_index = -1;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (noted_button("Cancel##delete")) {
        state.delete_dialog_open = false;
        state.delete_target_index = -1;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
    return changed;
}

} // namespace zelvane
