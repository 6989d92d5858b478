// The Explorer's application object: teardown and the frames of its window.
#include "zelvane/client/app/client.h"

#include "zelvane/client/app/collection_cells.h"
#include "zelvane/client/app/explorer_guide.h"
#include "zelvane/client/backends/aws_backend_client.h"
#include "zelvane/client/backends/http_backend_client.h"
#include "zelvane/client/backends/local_backend_client.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/strings.h"
#include "zelvane/common/collection/tag.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/config/eula.h"
#include "zelvane/common/gui/gui_stack_mark.h"
#include "zelvane/common/gui/help_sections.h"
#include "zelvane/common/gui/item_rects.h"
#include "zelvane/common/gui/mat_to_texture.h"
#include "zelvane/common/gui/program_texts.h"
#include "zelvane/common/gui/program_window.h"
#include "zelvane/common/gui/widgets.h"

#include <imgui.h>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <set>

namespace zelvane {

namespace {

// The title of a public backend's section in the invalid-file popup; BackendRegistry::add
// publishes a backend as the public one when its name is this same text.
constexpr const char *PUBLIC_BACKEND_NAME = "Zelvane Public";

// The popup texts of the backends' progress and failures.
constexpr const char *LOADING_LIST_POPUP = "Loading list of collections...";
// Every backend's popups share these titles; the PushID of the backend's key in
// show_backend_popups keeps their ImGui ids apart, so two failing backends get two popups.
constexpr const char *LIST_ERROR_POPUP = "Error loading list of collections...";
constexpr const char *LOADING_COLLECTION_POPUP = "Loading collection...";

// Side in pixels of a tag thumbnail, which is also the fixed width of the thumbnail column and the
// height of each tag row's selectable.
constexpr float THUMBNAIL_SIZE = 256.0f;

// Thumbnails are uploaded as four-channel images; the renderer may hand over one or three channels.
cv::Mat rgba_thumbnail(const cv::Mat &image) {
    cv::Mat rgba;
    // Any channel count other than 1 or 3 (four included) is passed on as it is; cv::Mat
    // assignment shares the pixel data, so no copy is made.
    switch (image.channels()) {
    case 1:
        cv::cvtColor(image, rgba, cv::COLOR_GRAY2RGBA);
        break;
    case 3:
        cv::cvtColor(image, rgba, cv::COLOR_RGB2RGBA);
        break;
    default:
        rgba = image;
    }
    // convertTo with its default scale of 1 saturates each value into 0..255 rather than rescaling
    // it: a 16-bit 1000 becomes 255.
    if (rgba.depth() != CV_8U) {
        rgba.convertTo(rgba, CV_8U);
    }
    return rgba;
}

} // namespace

// The declines function reaches client_windows, which is only built in the body. It is first
// called from a start-up run, and runs start only from startup.start(), the body's last step.
Client::Client(CloudSettings cloud)
    : logger(get_logger("Client")), config(Config::config_struct()), portal_manager(logger, &main_popups),
      about_window(config->strings->explorer_title), errors(logger),
      startup(logger, registry, errors, [this] { return client_windows->wizard().public_login_declines(); }) {
    logger->trace("setting up window...");
    try {
        program_window = std::make_unique<ProgramWindow>("client");
    } catch (const std::exception &) {
        logger->error("Failed to setup imgui");
        // The failure is logged and rethrown, so no Client exists without its window.
        throw;
    }
    logger->trace("window setup returned.");
    program_window->set_windows([this] { show_windows(); });
    program_window->set_content([this] { show_content(); });
    build_how_to();
    test_tone_device = std::make_unique<TestToneDevice>();
    // Built after the window and the help text; the startup's declines function needs it from the
    // first run.
    client_windows = std::make_unique<ClientWindows>(*this, std::move(cloud));
    // Last, so that every member the start-up threads reach is in place before they run.
    startup.start();
}

Client::~Client() {
    logger->debug("Destructor...");
    // Stopped first: its threads may still register backends, and after the join none can add one
    // that remove_all below would miss.
    startup.stop();

    portal_manager.close_all();
    // Portals are closed while their backends are still registered; then every backend is stopped
    // and its load worker joined.
    registry.remove_all(*logger);
    client_windows.reset();
    test_tone_device.reset();
    program_window.reset();
    logger->debug("imgui teardown complete");
    logger->debug("Destructor for Client complete");
}

GLFWwindow *Client::window() const {
    return program_window->window();
}

GuiShell &Client::shell() {
    return program_window->shell();
}

GuiShell::Hooks Client::hooks() {
    return program_window->hooks();
}

void Client::request_close() {
    shell().request_close();
}

void Client::main_loop() {
    // The hooks and the stored framebuffer size are fetched once and reused for every frame.
    auto frame_hooks = hooks();
    FramebufferSize stored = program_window->stored_size();
    while (!shell().should_close()) {
        shell().run_frame(frame_hooks, stored);
    }
    // Ends the start-up thread's waits (the public backend wait polls `closing`), so the
    // destructor's stop() can join it without hanging.
    startup.close();
}

void Client::build_how_to() {
    how_to = build_help_sections(explorer_guide_text(), logger);
}

// ---------------------------------------------------------------------------------------------------------------
// Backends

void Client::add_backend(const std::shared_ptr<BaseBackendClient> &backend) {
    // The key logged is the registry's key for this backend.
    logger->debug("Adding backend {} -> {}", md5_hex(backend->get_name()), backend->get_name());
    // Unlike start-up, which queries first and registers only a backend that answered (or a kept
    // failure), the wizard's backend is registered at once with its query started, so the loading
    // popup shows its progress.
    registry.add(backend, true);
    logger->debug("Added backend {}", backend->get_name());
}

// The caller waits while the removed backend is stopped and its load worker joined; false when no
// backend has this key.
bool Client::remove_backend(const std::string &key) {
    return registry.remove(key);
}

BackendMap Client::backends_snapshot() const {
    return registry.snapshot();
}

// ---------------------------------------------------------------------------------------------------------------
// Errors

void Client::report_unexpected_error(const std::string &where, const std::string &what) {
    errors.report(where, what);
}

std::string Client::unexpected_error_text() const {
    return errors.text();
}

// The mark is taken before drawing, and restore() runs before the report, so a throw in the middle
// of a draw leaves the drawing to the state the mark recorded. Only std::exception is caught; the
// error is stored and shown by show_unexpected_error.
void Client::guarded(const char *where, const std::function<void()> &draw) {
    GuiStackMark mark;
    try {
        draw();
    } catch (const std::exception &e) {
        mark.restore();
        report_unexpected_error(where, e.what());
    }
}

void Client::show_unexpected_error() {
    const std::string text = unexpected_error_text();
    // The popup takes its turn among the main window's popups while there is error text; OK clears
    // the text, which ends the turn from the next frame.
    if (!main_popups.turn("unexpected error", !text.empty())) {
        return;
    }
    // Called every frame of the turn; ImGui keeps an already open popup rather than reopening it.
    ImGui::OpenPopup("Unexpected Error");
    if (ImGui::BeginPopupModal("Unexpected Error", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted("An unexpected error was just experienced:");
        // Wrapped at 40 font sizes, so that a long message does not make the auto-resized modal as
        // wide as its text.
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 40.0f);
        ImGui::TextUnformatted(text.c_str());
        ImGui::PopTextWrapPos();
        if (noted_button(config->strings->ok_button.c_str())) {
            errors.clear();
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Frames

void Client::show_windows() {
    // The first drawing of the frame: the popups' turns start here.
    main_popups.begin_frame();
    guarded("Drawing windows", [this] {
        ShellMenus &menus = shell().menus();
        const Strings &strings = *config->strings;
        // The three windows take turns in this order, after begin_frame and before the main
        // window's popups drawn by show_content later in the frame.
        if (main_popups.turn("how to use", menus.show_how_to)) {
            show_how_to(menus.show_how_to, how_to, strings.how_to_use_title, strings.ok_button);
        }
        if (main_popups.turn("about", menus.show_about)) {
            about_window.show(menus.show_about, strings.about_title);
        }
        if (main_popups.turn("settings", menus.show_settings)) {
            client_windows->show_settings();
        }
    });
}

void Client::show_content() {
    guarded("Drawing the main window", [this] {
        // Made on the first frame, from the share path of the configuration.
        if (!eula) {
            eula = std::make_shared<Eula>(config->share_path);
        }
        if (!eula->explorer_accepted()) {
            const Strings &strings = *config->strings;
            switch (show_eula(strings.eula_prompt, strings.accept_button, strings.decline_button)) {
            case EulaChoice::ACCEPT:
                eula->set_explorer_accepted(true);
                break;
            // The refusal is recorded, then the close request ends the main loop at its next
            // should_close check.
            case EulaChoice::DECLINE:
                eula->set_explorer_accepted(false);
                request_close();
                break;
            // The prompt stays up: nothing else is drawn this frame.
            case EulaChoice::NONE:
                break;
            }
        } else if (startup.is_starting_up()) {
            show_startup();
        } else {
            show_main();
        }
    });
    // Outside guarded, so an error reported while drawing the main window is shown in the same
    // frame.
    show_unexpected_error();
}

void Client::show_startup() {
    ImGui::Dummy(ImVec2(0.0f, ImGui::GetFontSize()));
    const std::string starting = fmt::format("{} Starting up...", spinner_char());
    center_text_cursor(starting.c_str());
    ImGui::TextUnformatted(starting.c_str());
    const std::string status = startup.status_text();
    center_text_cursor(status.c_str());
    ImGui::TextUnformatted(status.c_str());
    // The public login is drawn here too: a start-up run may be waiting in wait_for_zel_backend
    // for that login.
    if (client_windows->show_public_login()) {
        ImGui::Dummy(ImVec2(0.0f, ImGui::GetFontSize()));
        const char *line = "Please login to the Zelvane backend to verify data integrity of collections";
        center_text_cursor(line);
        ImGui::TextUnformatted(line);
    }
}

void Client::show_main() {
    // While any backend loads a collection, everything the main window draws this frame, its
    // backend popups included, is disabled; the matching EndDisabled is at the end.
    bool loading = false;
    for (const auto &[key, backend] : registry.snapshot()) {
        if (backend->get_load_state() == RUNNING) {
            loading = true;
            break;
        }
    }
    if (loading) {
        ImGui::BeginDisabled();
    }
    show_backend_popups();

    constexpr ImGuiTableFlags table_flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                            ImGuiTableFlags_Hideable | ImGuiTableFlags_BordersInnerV;
    // Two columns: the backend tabs on the left, the portals on the right.
    if (ImGui::BeginTable("main_table", 2, table_flags)) {
        ImGui::TableSetupColumn("Backends");
        ImGui::TableSetupColumn("Portals");
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        show_backend_tabs();
        ImGui::TableSetColumnIndex(1);
        show_portals();
        ImGui::EndTable();
    }
    if (loading) {
        ImGui::EndDisabled();
    }
    // Some part of the program needs the public backend: the wizard opens at its login page.
    client_windows->show_public_login();
    // After the tables and the public login, so its turn is taken after theirs.
    show_invalid_zlc();
}

void Client::show_backend_popups() {
    // A copy: "Remove" forgets the backend it is shown for, and the frame goes on with the others.
    for (const auto &[key, backend] : registry.snapshot()) {
        // Each backend has popups of its own, and each takes its turn with the main window's other popups: opened
        // every frame while it is the front one, so that none replaces another.
        ImGui::PushID(key.c_str());
        int changes = 0;
        // `changes` is written by the call; the code below acts on it only when it is nonzero.
        const int query = backend->get_query_state(&changes);
        if (query == RUNNING && changes != 0) {
            logger->debug("loading list of collections for {}", key);
        }
        // The key in the turn name makes each backend's loading popup a turn of its own.
        if (main_popups.turn("loading list " + key, query == RUNNING)) {
            ImGui::OpenPopup(LOADING_LIST_POPUP);
            if (ImGui::BeginPopupModal(LOADING_LIST_POPUP, nullptr, 0)) {
                ImGui::Text("%c Loading list of collections from %s...", spinner_char(), backend->get_name().c_str());
                ImGui::EndPopup();
            }
        }
        // A failure is answered once, however long it waits for its turn (a settings window open meanwhile).
        if (query == FAILED && changes != 0) {
            logger->debug("error loading list of collections for {}", key);
            // Example: the query goes RUNNING, then FAILED. The frame that reports the change
            // inserts the key; while a settings window holds the turn the key stays; Retry,
            // Disable or Remove erase it, and so does any later state other than FAILED.
            unanswered_list_errors.insert(key);
        } else if (query != FAILED) {
            unanswered_list_errors.erase(key);
        }
        if (main_popups.turn("list error " + key, unanswered_list_errors.count(key) != 0)) {
            ImGui::OpenPopup(LIST_ERROR_POPUP);
            if (ImGui::BeginPopupModal(LIST_ERROR_POPUP, nullptr, 0)) {
                show_list_error(key, backend);
                ImGui::EndPopup();
            }
        }
        // The load state is read only when the query neither runs nor failed; otherwise it stays
        // IDLE, and `changes` is overwritten by this call.
        int load = IDLE;
        if (query != RUNNING && query != FAILED) {
            load = backend->get_load_state(&changes);
        }
        if (main_popups.turn("loading collection " + key, load == RUNNING)) {
            ImGui::OpenPopup(LOADING_COLLECTION_POPUP);
            if (ImGui::BeginPopupModal(LOADING_COLLECTION_POPUP, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
                ImGui::Text("%c Loading collection from %s...", spinner_char(), backend->get_name().c_str());
                ImGui::EndPopup();
            }
        }
        // Called every frame for each backend whose query and load are both idle or done.
        if (query != RUNNING && query != FAILED && load != RUNNING) {
            create_portal(backend);
        }
        ImGui::PopID();
    }
}

void Client::show_list_error(const std::string &key, const std::shared_ptr<BaseBackendClient> &backend) {
    // Wrapped: a reason with its advice would make the popup wider than the window.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 48.0f);
    ImGui::Text("Error loading list of collections from %s: %s", backend->get_name().c_str(),
                backend->get_query_error().c_str());
    ImGui::PopTextWrapPos();
    ImGui::TextUnformatted("How would you like to proceed?");
    // The key is erased first so the error popup is not asked for again; the new query makes the
    // loading popup take over.
    if (noted_button("Retry")) {
        unanswered_list_errors.erase(key);
        backend->query_zlcs();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    // The backend keeps its tab; the tab shows "Disabled" once its query is neither running nor
    // failed and it is not enabled.
    if (noted_button("Disable")) {
        unanswered_list_errors.erase(key);
        backend->set_enabled(false);
        backend->mark_query_done();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    // The registry stops the backend and joins its load worker on this thread; the caller walks a
    // snapshot, so the object lives until the loop moves past it.
    if (noted_button("Remove")) {
        unanswered_list_errors.erase(key);
        registry.remove(key);
        ImGui::CloseCurrentPopup();
    }
}

void Client::show_backend_tabs() {
    constexpr ImGuiTabBarFlags tab_flags =
        ImGuiTabBarFlags_Reorderable | ImGuiTabBarFlags_AutoSelectNewTabs | ImGuiTabBarFlags_TabListPopupButton |
        ImGuiTabBarFlags_NoCloseWithMiddleMouseButton | ImGuiTabBarFlags_FittingPolicyScroll;
    if (ImGui::BeginTabBar("Backend Tab Bar", tab_flags)) {
        bool empty = false;
        {
            const BackendMap backends = registry.snapshot();
            empty = backends.empty();
            for (const auto &[key, backend] : backends) {
                // EndTabItem is called only for the selected tab, as BeginTabItem requires.
                const bool selected = ImGui::BeginTabItem(backend->get_label());
                note_item_rect("tab " + backend->get_name());
                if (!selected) {
                    continue;
                }
                const int query = backend->get_query_state();
                if (query == RUNNING) {
                    ImGui::TextUnformatted("Loading...");
                } else if (query == FAILED) {
                    ImGui::TextWrapped("Error loading collections:\n%s", backend->get_query_error().c_str());
                } else if (backend->is_enabled()) {
                    show_collections_table(backend);
                    show_tags_table(backend);
                } else {
                    ImGui::TextUnformatted("Disabled");
                }
                ImGui::EndTabItem();
            }
        }
        ImGui::EndTabBar();
        if (empty) {
            ImGui::TextUnformatted("Click + to add a backend");
        }
    } else {
        // The tab bar was not drawn (clipped), so the hint stands alone.
        ImGui::TextUnformatted("Click + to add a backend");
    }
}

void Client::show_collections_table(const std::shared_ptr<BaseBackendClient> &backend) {
    const Strings &strings = *config->strings;
    // EndChild is called whether or not BeginChild returned true, as ImGui requires.
    if (ImGui::BeginChild(strings.collections_title.c_str(), ImVec2(0.0f, 400.0f), false)) {
        // A copy, so the rows are drawn from one consistent map while the backend may change its
        // own.
        const CollectionMap collections = backend->get_collections();
        constexpr ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                          ImGuiTableFlags_Hideable | ImGuiTableFlags_Sortable | ImGuiTableFlags_RowBg |
                                          ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY;
        // Twelve columns: the collect id, then one per cell of collection_cells, placed at index c
        // + 1.
        if (ImGui::BeginTable("##collections_table", 12, flags)) {
            ImGui::TableSetupScrollFreeze(0, 1);
            static const char *headers[] = {"ID",
                                            "Object",
                                            "Center Frequency",
                                            "Bandwidth",
                                            "Date",
                                            "Time",
                                            "Duration",
                                            "Audio Enabled",
                                            "IQ Swapped",
                                            "Channels Inverted",
                                            "Frequency Resolution",
                                            "Time Resolution"};
            for (int i = 0; i < 12; ++i) {
                ImGuiTableColumnFlags column_flags = ImGuiTableColumnFlags_WidthFixed;
                if (i == 0) {
                    column_flags |= ImGuiTableColumnFlags_DefaultSort;
                }
                ImGui::TableSetupColumn(headers[i], column_flags);
            }
            ImGui::TableHeadersRow();
            // Sort requests are taken, but the rows stay in collect-id order.
            if (ImGuiTableSortSpecs *sort = ImGui::TableGetSortSpecs()) {
                sort->SpecsDirty = false;
            }
            // Only the visible rows are emitted; the clipper may step more than once per frame.
            ImGuiListClipper clipper;
            clipper.Begin(static_cast<int>(collections.size()));
            while (clipper.Step()) {
                auto it = collections.begin();
                // Map iterators are not random access, so std::advance walks from the first entry
                // up to the first visible row.
                std::advance(it, clipper.DisplayStart);
                for (int row = clipper.DisplayStart; row < clipper.DisplayEnd && it != collections.end(); ++row, ++it) {
                    const std::string &collect_id = it->first;
                    const auto &metadata = it->second->metadata;
                    ImGui::TableNextRow();
                    ImGui::TableSetColumnIndex(0);
                    // Spans all columns so a click anywhere on the row opens it; a single click
                    // already returns true.
                    const bool clicked =
                        ImGui::Selectable(collect_id.c_str(), false,
                                          ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowDoubleClick);
                    note_item_rect(collect_id);
                    if (metadata) {
                        const CollectionCells cells = collection_cells(*metadata);
                        for (int c = 0; c < static_cast<int>(cells.size()); ++c) {
                            ImGui::TableSetColumnIndex(c + 1);
                            ImGui::TextUnformatted(cells[static_cast<std::size_t>(c)].c_str());
                        }
                    }
                    // Rows without metadata are listed but cannot be opened: they have no bounds.
                    if (!clicked || !metadata) {
                        continue;
                    }
                    logger->debug("Selected collect {}", collect_id);
                    // No second load while one runs; the click is only logged.
                    if (backend->get_load_state() == RUNNING) {
                        logger->warn("Cannot open collection while loading");
                        continue;
                    }
                    const zelvane_plugins::PortalBounds &full = metadata->bounds;
                    // A collection already in a portal is retargeted to its full bounds instead of
                    // loading it again.
                    if (retarget_portal(collect_id, full)) {
                        continue;
                    }
                    logger->debug("Creating new portal for collect {}", collect_id);
                    backend->load_collection(std::make_shared<CollectionROI>(collect_id, full));
                }
            }
            ImGui::EndTable();
        }
    }
    ImGui::EndChild();
}

void Client::show_tags_table(const std::shared_ptr<BaseBackendClient> &backend) {
    const Strings &strings = *config->strings;
    // Collapsed: nothing begun, so nothing to end.
    if (!ImGui::CollapsingHeader(strings.tags_title.c_str(), ImGuiTreeNodeFlags_DefaultOpen)) {
        return;
    }
    constexpr ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                      ImGuiTableFlags_Hideable | ImGuiTableFlags_BordersInnerH |
                                      ImGuiTableFlags_BordersOuterH | ImGuiTableFlags_BordersInnerV |
                                      ImGuiTableFlags_BordersOuterV | ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY;
    // When the table is not begun there is no EndTable to call.
    if (!ImGui::BeginTable("##tags_table", 6, flags)) {
        return;
    }
    ImGui::TableSetupScrollFreeze(0, 1);
    // The thumbnail's own width from the start, and room for a readable description.
    ImGui::TableSetupColumn("Thumbnail", ImGuiTableColumnFlags_WidthFixed, THUMBNAIL_SIZE);
    ImGui::TableSetupColumn("Collection", ImGuiTableColumnFlags_DefaultHide);
    ImGui::TableSetupColumn("Tag ID", ImGuiTableColumnFlags_DefaultHide);
    ImGui::TableSetupColumn("Primary Label", ImGuiTableColumnFlags_DefaultHide);
    ImGui::TableSetupColumn("Secondary Label", ImGuiTableColumnFlags_DefaultHide);
    ImGui::TableSetupColumn("Description", ImGuiTableColumnFlags_WidthFixed, 20.0f * ImGui::GetFontSize());
    ImGui::TableHeadersRow();
    const AllTagsMap all = backend->get_all_tags();
    for (const auto &[collect_id, collection_tags] : all) {
        // Each collection's tags are copied, and the rows are drawn from that copy.
        const TagMap tags = collection_tags;
        for (const auto &[uuid, tag] : tags) {
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            // The "##" prefix hides the label; the uuid keeps each row's id distinct.
            const std::string id = "##" + uuid;
            // As tall as the thumbnail, so that a click anywhere on the row (the picture included) selects the tag.
            const bool clicked =
                ImGui::Selectable(id.c_str(), false, ImGuiSelectableFlags_SpanAllColumns, ImVec2(0, THUMBNAIL_SIZE));
            note_item_rect("tag " + uuid);
            if (clicked) {
                logger->debug("Selected collect {} -> tag {}", collect_id, uuid);
                // As with collections, no load starts while another runs.
                if (backend->get_load_state() == RUNNING) {
                    logger->warn("Cannot select tag while loading");
                } else {
                    // Formatted only for the log line below.
                    const std::string bounds_text = tag->tag_bounds.to_string();
                    if (!retarget_portal(collect_id, tag->tag_bounds)) {
                        logger->debug("Creating new portal for tag {}:{}, bounds {}", collect_id, uuid, bounds_text);
                        backend->load_collection(std::make_shared<CollectionROI>(collect_id, tag->tag_bounds));
                    }
                }
            }
            // The picture over the row's selectable, from the column's left edge, so that it fits the column.
            ImGui::SameLine(0.0f, 0.0f);
            // A texture of 0 means not uploaded yet; the failed set keeps one bad picture from
            // being tried, and reported, on every frame.
            if (tag->texture == 0 && !tag->thumbnail_image.empty() && !failed_thumbnails.count(uuid)) {
                // A picture that cannot be uploaded is reported once; the row is drawn without it.
                try {
                    // mat_to_texture writes the new texture's id into tag->texture, so the upload
                    // happens once per tag.
                    mat_to_texture(rgba_thumbnail(tag->thumbnail_image), tag->texture);
                } catch (const std::exception &e) {
                    failed_thumbnails.insert(uuid);
                    report_unexpected_error("Showing the thumbnail of tag " + uuid, e.what());
                }
            }
            if (tag->texture != 0) {
                // The texture id is widened through intptr_t to the pointer-sized ImTextureID.
                ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(tag->texture)),
                             ImVec2(THUMBNAIL_SIZE, THUMBNAIL_SIZE));
            } else {
                // Without a picture the row keeps the same size.
                ImGui::Dummy(ImVec2(THUMBNAIL_SIZE, THUMBNAIL_SIZE));
            }
            ImGui::TableSetColumnIndex(1);
            ImGui::TextUnformatted(collect_id.c_str());
            ImGui::TableSetColumnIndex(2);
            ImGui::TextUnformatted(uuid.c_str());
            ImGui::TableSetColumnIndex(3);
            ImGui::TextUnformatted(primary_label_text(strings, tag->primary_id).c_str());
            ImGui::TableSetColumnIndex(4);
            ImGui::TextUnformatted(secondary_label_text(strings, tag->primary_id, tag->secondary_id).c_str());
            ImGui::TableSetColumnIndex(5);
            // Wrapped within the description column's fixed width.
            ImGui::TextWrapped("%s", tag->description.c_str());
        }
    }
    ImGui::EndTable();
}

void Client::show_invalid_zlc() {
    const BackendMap backends = registry.snapshot();
    // Every frame: a count per backend, no name copied.
    bool any = false;
    for (const auto &[key, backend] : backends) {
        if (backend->get_invalid_zlc_count() > 0) {
            any = true;
            break;
        }
    }
    // The popup's turn lasts while any backend has rejected files; OK clears every list, which
    // ends it.
    if (!main_popups.turn("invalid zlc", any)) {
        return;
    }
    constexpr const char *popup = "Invalid .zlc files found";
    ImGui::OpenPopup(popup);
    if (!ImGui::BeginPopupModal(popup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        return;
    }
    ImGui::TextWrapped("The following .zlc files (and their associated .zlm, .zls, .iqm, .iqs files) are not "
                       "compatible with the current version (%s) of the software.",
                       PROGRAM_VERSION);
    // The names scroll in a child of bounded height, so that the button stays in view however many backends and names
    // there are; each backend shows its first names and how many more it rejected.
    constexpr std::size_t shown_per_backend = 20;
    // Example: a backend with 25 rejected files counts 3 + 20 = 23 lines, one with 5 counts 8: 31
    // lines in all.
    float lines = 0.0f;
    for (const auto &[key, backend] : backends) {
        const std::size_t count = backend->get_invalid_zlc_count();
        if (count > 0) {
            // Title, names, "... and N more", separator.
            lines += 3.0f + static_cast<float>(std::min(count, shown_per_backend));
        }
    }
    const float line = ImGui::GetTextLineHeightWithSpacing();
    // The child is as tall as its lines, but no taller than half the work area (and never lower
    // than 4 lines). Example: 31 lines of 17 pixels with a padding of 8 give 527 + 16 = 543; with
    // a work area 800 high, room is 400 and the names scroll.
    const float room = std::min(lines * line + ImGui::GetStyle().WindowPadding.y * 2.0f,
                                std::max(4.0f * line, ImGui::GetMainViewport()->WorkSize.y * 0.5f));
    ImGui::BeginChild("##invalid zlc names", ImVec2(ImGui::GetFontSize() * 36.0f, room), true);
    for (const auto &[key, backend] : backends) {
        const std::size_t count = backend->get_invalid_zlc_count();
        if (count == 0) {
            continue;
        }
        const char *name = backend->get_name().c_str();
        // Each kind of backend names where its files were found: the local backend its root, the
        // HTTP backend its URL, the public backend only its name.
        if (auto local = std::dynamic_pointer_cast<LocalBackendClient>(backend)) {
            ImGui::Text("Local Backend %s: %s", name, local->get_root().c_str());
        } else if (auto http = std::dynamic_pointer_cast<HttpBackendClient>(backend)) {
            ImGui::Text("HTTP Backend %s: %s", name, http->get_url().c_str());
        } else if (std::dynamic_pointer_cast<AwsBackendClient>(backend)) {
            ImGui::TextUnformatted(PUBLIC_BACKEND_NAME);
        } else {
            ImGui::Text("Backend %s:", name);
        }
        std::size_t shown = 0;
        for (const auto &zlc : backend->get_invalid_zlcs()) {
            // At most shown_per_backend names per backend.
            if (shown == shown_per_backend) {
                break;
            }
            ImGui::Text("- %s", zlc.c_str());
            ++shown;
        }
        // Example: 25 rejected files, 20 shown, gives "... and 5 more".
        if (count > shown) {
            const std::string more = fmt::format("... and {} more", count - shown);
            ImGui::TextUnformatted(more.c_str());
            note_item_rect(more);
        }
        ImGui::Separator();
    }
    ImGui::EndChild();
    if (noted_button("OK")) {
        // Every backend's list is cleared, those with nothing rejected included.
        for (const auto &[key, backend] : backends) {
            backend->clear_invalid_zlcs();
        }
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// ---------------------------------------------------------------------------------------------------------------
// Views

void Client::create_portal(const std::shared_ptr<BaseBackendClient> &backend) {
    portal_manager.create_portal(backend);
}

void Client::show_portals() {
    portal_manager.show_portals(mouse_state);
}

// False when no portal shows this collection, and then the caller loads a new one; the caller does
// the same when request_bounds returns false.
bool Client::retarget_portal(const std::string &collect_id, const zelvane_plugins::PortalBounds &bounds) {
    if (!portal_manager.has_portal(collect_id)) {
        return false;
    }
    logger->debug("Requesting bounds for portal {}: {}", collect_id, bounds.to_string());
    return portal_manager.request_bounds(collect_id, bounds);
}

} // namespace zelvane
