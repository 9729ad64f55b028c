/*
 * Runs the desktop window: a GTK application with a menu bar above a WebKit view that shows the
 * start page. run_application fills a Shell and passes its address to the signal handlers that
 * need it, so they share the window, the view and the reserved download names. "startup" installs
 * the actions and the menu model; "activate" then builds the window, whose menu bar needs that
 * model. App-scheme requests are looked up on a worker thread and answered on the main one. The
 * worker never touches the Shell, so it has no lock.
 */
#include "gtk/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app_scheme.hpp"
#include "download_name.hpp"
#include "menu_model.hpp"

namespace korvana::shell {
namespace {

namespace fs = std::filesystem;

// Lets a unique_ptr hold one GObject reference. The pointer must carry a reference that the caller
// owns; wrapping a borrowed one would release someone else's.
template <typename T>
struct GObjectDeleter {
    void operator()(T* p) const noexcept {
        if (p != nullptr) g_object_unref(p);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GFreeDeleter {
    void operator()(void* p) const noexcept { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// Everything the signal handlers share; lives as long as run_application.
struct Shell {
    // A reference, so the context must outlive the Shell; run_application in turn borrows it from
    // its caller.
    const AppContext& context;
    GtkApplication* app = nullptr;
    // window and view are not owned here. create_main_window sets both, and its "destroy" handler
    // resets them to null.
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // Destinations handed to downloads that have not finished yet: the disk alone does
    // not show them, since WebKit creates the file later.
    std::set<fs::path> reserved_downloads;
};

// --- app scheme ------------------------------------------------------------------------

struct SchemeJob {
    AssetStore store;  // a copy: a view over static tables, valid even after the context is gone
    // Copied on the main thread, so that the worker does not have to touch the WebKit request.
    std::string uri;
    // Written by the worker before it returns the task and read by the callback afterwards, so the
    // two never overlap.
    SchemeResponse response;
};

// The GTask callback: GIO calls it in the main context in which the task was created. The task's
// boolean result is not read, since the answer travels in the task data.
void answer_scheme_request(GObject* /*source*/, GAsyncResult* result, gpointer user_data) {
    // Takes over the reference that on_scheme_request added and drops it on return.
    GObjectPtr<WebKitURISchemeRequest> request(WEBKIT_URI_SCHEME_REQUEST(user_data));
    auto* job = static_cast<SchemeJob*>(g_task_get_task_data(G_TASK(result)));
    SchemeResponse& r = job->response;

    // The body moves to a vector of its own so that WebKit can read it after this function and the
    // job are gone. GBytes deletes the vector when its last reference is dropped.
    auto* body = new std::vector<std::uint8_t>(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(),
        [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    // The stream keeps its own reference to the bytes, so ours can be released once the length is
    // read.
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
    g_bytes_unref(bytes);

    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status),
                                          r.status == 200 ? "OK" : "Internal Server Error");
    webkit_uri_scheme_response_set_content_type(response.get(), r.content_type.c_str());
    // Content-Type also goes into the headers: fetch() sees only these.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request.get(), response.get());
}

// Lookups and decompression run on GIO's worker threads; the answer is handed to WebKit
// back on the main thread.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
    auto* shell = static_cast<Shell*>(user_data);
    // The request needs an extra reference because the answer comes after this handler has
    // returned.
    GTask* task = g_task_new(nullptr, nullptr, answer_scheme_request, g_object_ref(request));
    g_task_set_task_data(
        task, new SchemeJob{shell->context.assets, webkit_uri_scheme_request_get_uri(request), {}},
        [](gpointer p) { delete static_cast<SchemeJob*>(p); });
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
        auto* job = static_cast<SchemeJob*>(data);
        job->response = respond(job->store, job->uri);
        g_task_return_boolean(t, TRUE);
    });
    // GTask keeps itself alive until the callback has run, so our reference can go now.
    g_object_unref(task);
}

// --- downloads ---------------------------------------------------------------------------

constexpr const char* kDestinationKey = "korvana-destination";

// Picks a free destination, reserves it and hands it to WebKit as a file URI. The reservation
// lasts until on_download_finished.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer user_data) {
    auto* shell = static_cast<Shell*>(user_data);
    const fs::path folder =
        download_folder(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir());
    std::error_code ec;
    // The Downloads folder named by the system may not exist yet. The error_code form reports a
    // failure without throwing, which matters in a callback called from C code.
    fs::create_directories(folder, ec);
    const std::string name = free_download_name(
        safe_download_name(suggested != nullptr ? suggested : ""),
        [&](const std::string& candidate) {
            const fs::path p = folder / candidate;
            std::error_code e;
            // symlink_status does not follow links, so a dangling link also counts as taken.
            // Reservations cover names that are not on disk yet: two quick downloads of
            // "report.pdf" become "report.pdf" and "report (1).pdf".
            return shell->reserved_downloads.contains(p) || fs::exists(fs::symlink_status(p, e));
        });
    const fs::path destination = folder / name;
    shell->reserved_downloads.insert(destination);
    g_object_set_data_full(G_OBJECT(download), kDestinationKey, g_strdup(destination.c_str()),
                           g_free);

    GCharPtr uri(g_filename_to_uri(destination.c_str(), nullptr, nullptr));
    // Keeps WebKit from replacing a file that appears between the check above and the start of
    // writing.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri.get());
    return TRUE;
}

void on_download_finished(WebKitDownload* download, gpointer user_data) {
    auto* shell = static_cast<Shell*>(user_data);
    // Null when the download ended before a destination was chosen; there is then nothing to
    // release.
    if (const auto* path =
            static_cast<const char*>(g_object_get_data(G_OBJECT(download), kDestinationKey)))
        shell->reserved_downloads.erase(path);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer user_data) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), user_data);
    // "finished" follows "failed" as well.
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), user_data);
}

// --- menu and actions --------------------------------------------------------------------

struct ActionName {
    Command command;
    const char* name;  // "" = no action here (the item is shown insensitive)
};

// GTK has no counterpart of the Mac's Services menu or of hiding other applications.
constexpr ActionName kActions[] = {
    {Command::About, "app.about"},
    {Command::Services, ""},
    {Command::Hide, "app.hide"},
    {Command::HideOthers, ""},
    {Command::Quit, "app.quit"},
    {Command::CloseWindow, "win.close"},
    {Command::Undo, "win.undo"},
    {Command::Redo, "win.redo"},
    {Command::Cut, "win.cut"},
    {Command::Copy, "win.copy"},
    {Command::Paste, "win.paste"},
    {Command::SelectAll, "win.select-all"},
    {Command::ToggleFullScreen, "win.fullscreen"},
    {Command::Minimize, "win.minimize"},
    {Command::Zoom, "win.zoom"},
};

const char* action_name(Command c) {
    for (const auto& a : kActions)
        if (a.command == c) return a.name;
    return "";
}

// Builds one top-level menu per Submenu and registers the accelerators along the way. The
// containers take their own references, so each local one is released after it is appended. The
// caller owns the returned model.
GMenuModel* build_menu_model(GtkApplication* app, const std::vector<Submenu>& menus) {
    GMenu* bar = g_menu_new();
    for (const Submenu& submenu : menus) {
        GMenu* menu = g_menu_new();
        GMenu* section = g_menu_new();
        // Closes the current group. GTK draws separators between sections, and an empty section is
        // dropped here, so leading, trailing or doubled separators leave no trace.
        auto flush_section = [&] {
            if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
                g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
            g_object_unref(section);
            section = g_menu_new();
        };
        for (const MenuItem& item : submenu.items) {
            if (item.separator) {
                flush_section();
                continue;
            }
            const char* action = action_name(item.command);
            const std::string label = label_with_underscore_mnemonic(item.label);
            if (item.command == Command::Services) {
                GMenu* empty = g_menu_new();
                g_menu_append_submenu(section, label.c_str(), G_MENU_MODEL(empty));
                g_object_unref(empty);
                continue;
            }
            // An item without an action is drawn insensitive, as GTK does for unknown actions.
            g_menu_append(section, label.c_str(), *action != '\0' ? action : "app.unavailable");
            const std::string accel = gtk_accelerator(item.accel);
            if (!accel.empty() && *action != '\0') {
                // GTK expects a null-terminated array, and each call replaces the action's
                // accelerators, so F11 has to go into the same call as the regular one.
                std::vector<const char*> accels{accel.c_str()};
                if (item.command == Command::ToggleFullScreen)
                    accels.push_back("F11");  // the GTK convention
                accels.push_back(nullptr);
                gtk_application_set_accels_for_action(app, action, accels.data());
            }
        }
        // The last group has no separator after it. The flush leaves a new, empty section, which
        // the next line releases.
        flush_section();
        g_object_unref(section);
        g_menu_append_submenu(bar, label_with_underscore_mnemonic(submenu.title).c_str(),
                              G_MENU_MODEL(menu));
        g_object_unref(menu);
    }
    return G_MENU_MODEL(bar);
}

void run_editing_command(Shell* shell, const char* command) {
    webkit_web_view_execute_editing_command(shell->view, command);
}

// Registers the actions that the menu reaches with the "win." prefix: "close" here is "win.close"
// in kActions. The two lists must agree, or the menu item turns insensitive.
void add_window_actions(Shell* shell) {
    struct Entry {
        const char* name;
        void (*activate)(Shell*);
    };
    // Static because each action keeps a pointer to its entry after this function has returned.
    static constexpr Entry entries[] = {
        {"close", [](Shell* s) { gtk_window_close(s->window); }},
        {"minimize", [](Shell* s) { gtk_window_iconify(s->window); }},
        {"zoom",
         [](Shell* s) {
             if (gtk_window_is_maximized(s->window))
                 gtk_window_unmaximize(s->window);
             else
                 gtk_window_maximize(s->window);
         }},
        {"fullscreen",
         [](Shell* s) {
             GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(s->window));
             // The state comes from the GdkWindow, which does not exist until the window is
             // realized; the action then asks for full screen.
             if (w != nullptr && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0)
                 gtk_window_unfullscreen(s->window);
             else
                 gtk_window_fullscreen(s->window);
         }},
        {"undo", [](Shell* s) { run_editing_command(s, WEBKIT_EDITING_COMMAND_UNDO); }},
        {"redo", [](Shell* s) { run_editing_command(s, WEBKIT_EDITING_COMMAND_REDO); }},
        {"cut", [](Shell* s) { run_editing_command(s, WEBKIT_EDITING_COMMAND_CUT); }},
        {"copy", [](Shell* s) { run_editing_command(s, WEBKIT_EDITING_COMMAND_COPY); }},
        {"paste", [](Shell* s) { run_editing_command(s, WEBKIT_EDITING_COMMAND_PASTE); }},
        {"select-all", [](Shell* s) { run_editing_command(s, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
    };
    for (const Entry& e : entries) {
        GSimpleAction* action = g_simple_action_new(e.name, nullptr);
        g_signal_connect(action, "activate",
                         G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer data) {
                             // One handler serves the whole table; the entry attached to the
                             // action below tells it which function to call.
                             const auto* entry =
                                 static_cast<const Entry*>(g_object_get_data(G_OBJECT(a), "entry"));
                             entry->activate(static_cast<Shell*>(data));
                         }),
                         shell);
        g_object_set_data(G_OBJECT(action), "entry", const_cast<Entry*>(&e));
        g_action_map_add_action(G_ACTION_MAP(shell->window), G_ACTION(action));
        g_object_unref(action);
    }
}

void add_app_actions(Shell* shell) {
    auto add = [&](const char* name, GCallback callback) {
        GSimpleAction* action = g_simple_action_new(name, nullptr);
        g_signal_connect(action, "activate", callback, shell);
        g_action_map_add_action(G_ACTION_MAP(shell->app), G_ACTION(action));
        g_object_unref(action);
    };
    add("quit", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
            g_application_quit(G_APPLICATION(static_cast<Shell*>(data)->app));
        }));
    add("hide", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
            auto* s = static_cast<Shell*>(data);
            // Application actions can run while there is no window, hence the test.
            if (s->window != nullptr) gtk_window_iconify(s->window);
        }));
    add("about", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
            auto* s = static_cast<Shell*>(data);
            gtk_show_about_dialog(s->window, "program-name", s->context.product_name.c_str(),
                                  "version", s->context.version.c_str(), nullptr);
        }));
}

// --- the main window ------------------------------------------------------------------

// GTK 3 runs accelerators before the focused widget sees a key, so the page would never
// get Ctrl+A, Ctrl+C and the like: offer each key to the web view first and to the menu's
// accelerators only when the page leaves it. The web view answers a key at once and hands
// back the ones the page did not want as a second event, which its propagation then
// declines; that event must not reach GtkWindow's own handler, which would offer it to the
// web view yet again (and the page would see the key over and over).
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
    GtkWindow* window = GTK_WINDOW(widget);
    if (gtk_window_propagate_key_event(window, event)) return TRUE;
    if (gtk_window_activate_key(window, event)) return TRUE;
    // The window's own key bindings, such as Tab for moving the focus, come last. They must be run
    // here, since returning TRUE keeps GtkWindow's handler from doing it.
    gtk_bindings_activate_event(G_OBJECT(window), event);
    return TRUE;
}

WebKitWebContext* create_web_context(Shell* shell) {
    const AppContext& ctx = shell->context;
    // Local storage, cookies and the backend session outlive the process.
    const fs::path data_dir = fs::path(g_get_user_data_dir()) / ctx.identifier;
    const fs::path cache_dir = fs::path(g_get_user_cache_dir()) / ctx.identifier;
    GObjectPtr<WebKitWebsiteDataManager> data_manager(
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr));
    WebKitWebContext* web_context =
        webkit_web_context_new_with_website_data_manager(data_manager.get());
    // Cookies need a call of their own: without persistent storage the cookie manager keeps them
    // in memory only, and a login would not survive a restart.
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(web_context),
                                                 (data_dir / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    const std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_scheme_request, shell,
                                           nullptr);
    g_signal_connect(web_context, "download-started", G_CALLBACK(on_download_started), shell);
    return web_context;
}

// Returns a view with a floating reference, which the box takes over when the view is packed. The
// view holds the context, content manager and settings itself, so the local references can go on
// return.
WebKitWebView* create_web_view(Shell* shell) {
    const AppContext& ctx = shell->context;
    GObjectPtr<WebKitWebContext> web_context(create_web_context(shell));

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    for (std::string_view source : ctx.page_scripts) {
        // A string_view need not end in a null byte, but WebKit takes a C string, so a terminated
        // copy is made.
        const std::string text(source);
        WebKitUserScript* script =
            webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    }

    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(),
                                                ctx.window.developer_extras ? TRUE : FALSE);
    webkit_settings_set_enable_javascript(settings.get(), TRUE);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                              web_context.get(), "user-content-manager",
                                              content.get(), "settings", settings.get(), nullptr));
    // Printing requested by a page does nothing; the pages export PDF files instead.
    g_signal_connect(view, "print",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*, gpointer) -> gboolean {
                         return TRUE;
                     }),
                     nullptr);
    return view;
}

// Builds the widgets, measures the menu bar, sets the sizes and starts the page load before it
// shows the window, so that the window first appears at its configured size.
void create_main_window(Shell* shell) {
    const AppContext& ctx = shell->context;
    const WindowOptions& opt = ctx.window;

    GtkWidget* window = gtk_application_window_new(shell->app);
    shell->window = GTK_WINDOW(window);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
    gtk_window_set_title(shell->window, opt.title.c_str());
    gtk_window_set_resizable(shell->window, opt.resizable ? TRUE : FALSE);
    gtk_window_set_position(shell->window, GTK_WIN_POS_CENTER);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* s = static_cast<Shell*>(data);
                         s->window = nullptr;
                         s->view = nullptr;
                     }),
                     shell);
    add_window_actions(shell);

    // Our own menu bar (not GTK's built-in one) so that its height is known and the web
    // view below it gets exactly the configured inner size.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The model is the one set in the "startup" handler, which GApplication runs before
    // "activate".
    GtkWidget* menubar = gtk_menu_bar_new_from_model(gtk_application_get_menubar(shell->app));
    shell->view = create_web_view(shell);
    gtk_box_pack_start(GTK_BOX(box), menubar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(shell->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    gtk_widget_show_all(box);  // hidden widgets measure 0
    gint menubar_height = 0;
    gtk_widget_get_preferred_height(menubar, nullptr, &menubar_height);
    // With the default options and a menu bar of, say, 25 pixels the window gets 1280 x 925, which
    // leaves 1280 x 900 for the page. The minimum height below grows likewise, from 560 to 585.
    gtk_window_set_default_size(shell->window, opt.width, opt.height + menubar_height);
    GdkGeometry hints{};
    hints.min_width = opt.min_width;
    hints.min_height = opt.min_height + menubar_height;
    gtk_window_set_geometry_hints(shell->window, nullptr, &hints, GDK_HINT_MIN_SIZE);

    webkit_web_view_load_uri(shell->view, opt.start_url.c_str());
    gtk_widget_show(window);
    gtk_widget_grab_focus(GTK_WIDGET(shell->view));
}

void set_default_icon(const AppContext& ctx) {
    // The pixbuf uses the icon bytes in place, without copying, and is given no function to free
    // them, so they must stay valid while the icon is in use. Each row is 32 pixels of 4 bytes,
    // 128 in all.
    GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(ctx.window_icon_rgba.data(),
                                                        GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                                        nullptr, nullptr));
    gtk_window_set_default_icon(icon.get());
}

}  // namespace

// Returns the exit status of the main loop. On failure `error` is filled, and the caller goes by
// that text rather than by the returned 1.
int run_application(const AppContext& context, std::string& error) {
    // Tested up front so that a missing display comes back as an error text. Plain gtk_init, which
    // GtkApplication uses at startup, would end the process instead.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        error = std::string("cannot open the display ") +
                (display != nullptr ? display : "(DISPLAY is not set)");
        return 1;
    }
    g_set_prgname(context.product_name.c_str());
    g_set_application_name(context.product_name.c_str());
    set_default_icon(context);

    // Declared before `app` and so destroyed after it: handlers that run while the application is
    // released still find a live Shell.
    Shell shell{context, nullptr, nullptr, nullptr, {}};
    GObjectPtr<GtkApplication> app(
        gtk_application_new(context.identifier.c_str(), G_APPLICATION_NON_UNIQUE));
    shell.app = app.get();
    g_signal_connect(app.get(), "startup", G_CALLBACK(+[](GApplication* a, gpointer data) {
                         auto* s = static_cast<Shell*>(data);
                         add_app_actions(s);
                         GMenuModel* menu = build_menu_model(
                             GTK_APPLICATION(a), standard_menu(s->context.product_name));
                         gtk_application_set_menubar(GTK_APPLICATION(a), menu);
                         g_object_unref(menu);
                     }),
                     &shell);
    g_signal_connect(app.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* s = static_cast<Shell*>(data);
                         // A further activation raises the existing window instead of building a
                         // second one.
                         if (s->window == nullptr)
                             create_main_window(s);
                         else
                             gtk_window_present(s->window);
                     }),
                     &shell);
    // No arguments are read: the window and everything in it are fixed at build time.
    return g_application_run(G_APPLICATION(app.get()), 0, nullptr);
}

}  // namespace korvana::shell
