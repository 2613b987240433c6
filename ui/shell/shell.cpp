// The GTK/WebKit shell: window "main", the page scheme, the keyed bridge, links, tray and menu.
#include "ui/shell/shell.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libayatana-appindicator/app-indicator.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "common/base/files.h"
#include "common/base/json.h"
#include "common/base/process.h"
#include "ui/assets.h"
#include "ui/shell/bridge_script.h"

namespace zelmor::ui {

namespace {

struct Shell {
    const BridgePolicy* policy = nullptr;
    const AppContext* context = nullptr;
    ShellOptions options;
    const WindowConfig* window_config = nullptr;
    GtkApplication* app = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GdkPixbuf* icon = nullptr;
    AppIndicator* indicator = nullptr;
    GtkWidget* tray_menu = nullptr;
    std::filesystem::path tray_dir;
};

// One answer on its way back to the page; owns a reference to the reply and to the message value,
// whose JavaScript context builds the answer. Only ever touched on the main thread.
struct ReplyDelivery {
    WebKitScriptMessageReply* reply = nullptr;
    JSCValue* message = nullptr;
    Reply answer;
};

gboolean deliver_reply(gpointer data) {
    auto* delivery = static_cast<ReplyDelivery*>(data);
    std::string envelope = delivery->answer ? "{\"ok\":" + *delivery->answer + "}"
                                            : "{\"err\":" + compact(OJson(delivery->answer.error())) + "}";
    JSCContext* js = jsc_value_get_context(delivery->message);
    JSCValue* value = jsc_value_new_string(js, envelope.c_str());
    webkit_script_message_reply_return_value(delivery->reply, value);
    g_object_unref(value);
    return G_SOURCE_REMOVE;
}

// glibc keeps the heap that the commands' file-reading jobs freed: once the answers of a burst are
// delivered, give it back to the system.
bool heap_trim_pending = false;

gboolean trim_heap(gpointer) {
    heap_trim_pending = false;
    malloc_trim(0);
    return G_SOURCE_REMOVE;
}

void free_reply_delivery(gpointer data) {
    auto* delivery = static_cast<ReplyDelivery*>(data);
    webkit_script_message_reply_unref(delivery->reply);
    g_object_unref(delivery->message);
    delete delivery;
    if (!heap_trim_pending) {
        heap_trim_pending = true;
        g_timeout_add_full(G_PRIORITY_LOW, 500, trim_heap, nullptr, nullptr);
    }
}

// Holds the references until the policy answers, from whichever thread that happens on, and hands
// them to the main thread; a request dropped unanswered still gets an answer.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCValue* message)
        : reply_(webkit_script_message_reply_ref(reply)), message_(JSC_VALUE(g_object_ref(message))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        if (reply_ != nullptr) send(fail("the command was dropped without an answer"));
    }

    void send(Reply answer) {
        if (reply_ == nullptr) return;
        auto* delivery = new ReplyDelivery{reply_, message_, std::move(answer)};
        reply_ = nullptr;
        message_ = nullptr;
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_reply, delivery, free_reply_delivery);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCValue* message_;
};

std::optional<std::string> string_at(JSCValue* array, unsigned index) {
    JSCValue* item = jsc_value_object_get_property_at_index(array, index);
    std::optional<std::string> text;
    if (item != nullptr && jsc_value_is_string(item)) {
        char* chars = jsc_value_to_string(item);
        text = chars;
        g_free(chars);
    }
    if (item != nullptr) g_object_unref(item);
    return text;
}

// The page script posts [key, command, argument JSON]; anything else is refused unread.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    std::optional<std::string> key, command, args;
    if (jsc_value_is_array(message)) {
        key = string_at(message, 0);
        command = string_at(message, 1);
        args = string_at(message, 2);
    }
    if (!key || !command || !args) {
        webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
        return TRUE;
    }
    BridgeRequest request;
    request.key = std::move(*key);
    request.command = std::move(*command);
    request.args_json = std::move(*args);
    request.window_label = shell->window_config->label;
    // The page API is injected into the top frame only; WebKitGTK reports no frame for a message.
    request.top_frame = true;
    const char* uri = webkit_web_view_get_uri(shell->view);
    request.local_origin = uri != nullptr && is_local_page(uri);

    auto pending = std::make_shared<PendingReply>(reply, message);
    // A throw must not cross GTK's C frames; the request is answered once whatever happens.
    try {
        shell->policy->handle(request, [pending](Reply answer) { pending->send(std::move(answer)); });
    } catch (const std::exception& error) {
        pending->send(fail(std::string("request failed: ") + error.what()));
    } catch (...) {
        pending->send(fail("request failed"));
    }
    return TRUE;
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve_asset(shell->context->assets, path != nullptr ? path : "");
    if (!served) {
        GInputStream* empty = g_memory_input_stream_new();
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        webkit_uri_scheme_response_set_content_type(response, "text/plain");
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(empty);
        return;
    }
    auto* body = new std::string(std::move(served->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    // The same type as a header, so the page's fetch sees it; no security-policy header is sent.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Nothing but the embedded pages loads in the window: no other address, no new window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && may_navigate(uri))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_view_close(WebKitWebView*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window != nullptr) gtk_widget_destroy(shell->window);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const auto& identity = shell->context->identity;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, identity.package_name.c_str());
    webkit_application_info_set_version(info, identity.version.major, identity.version.minor, identity.version.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), shell);
}

WebKitWebContext* create_web_context(Shell* shell) {
    const auto& identifier = shell->context->identity.identifier;
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
    WebKitWebsiteDataManager* data_manager = nullptr;
    if (shell->window_config->private_browsing)
        data_manager = webkit_website_data_manager_new_ephemeral();
    else
        data_manager = webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory",
                                                       cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);

    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    // The page's process runs in a sandbox: a page taken over reaches no more than its own files.
    webkit_web_context_set_sandbox_enabled(web_context, TRUE);
    // The pages are a handful of embedded files: no page cache or large memory caches.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    const std::string scheme(page_scheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_page_request, shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    if (shell->options.automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), shell);
    }
    return web_context;
}

WebKitWebView* create_web_view(Shell* shell, WebKitWebContext* web_context) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string channel(bridge_channel);
    const std::string signal = "script-message-with-reply-received::" + channel;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(), nullptr);
    if (shell->context->global_page_api) {
        WebKitUserScript* script =
            webkit_user_script_new(bridge_script(shell->policy->key()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, shell->window_config->devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // No compositor, whatever the environment says: it costs start-up time and a hundred MiB.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, "settings", settings,
                                              "is-controlled-by-automation", shell->options.automation ? TRUE : FALSE,
                                              nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), shell);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), shell);
    return view;
}

std::filesystem::path private_parent_dir() {
    const char* runtime = g_get_user_runtime_dir();
    std::error_code ec;
    if (runtime != nullptr && *runtime != '\0' && std::filesystem::is_directory(runtime, ec)) return runtime;
    // Without a folder of its own here, the window shows no tray icon.
    auto own = console_temp_dir();
    return own ? *own : std::filesystem::path();
}

// The indicator takes icons by file: the icon's pixels go to a PNG in a private folder of this run.
void create_tray_icon(Shell* shell) {
    gchar* png = nullptr;
    gsize png_size = 0;
    if (!gdk_pixbuf_save_to_buffer(shell->icon, &png, &png_size, "png", nullptr, nullptr)) return;
    std::string bytes(png, png_size);
    g_free(png);
    // Tray folders of windows that were killed go first.
    remove_dead_temp_files({private_parent_dir()});
    auto dir = create_temp_folder(private_parent_dir(), "zelmor-tray");
    if (!dir) return;
    shell->tray_dir = *dir;
    // A name of this window's own, as indicator hosts may keep icons by name.
    const std::string icon_name = "tray-icon-" + std::to_string(::getpid());
    if (!write_file(*dir / (icon_name + ".png"), bytes)) return;
    const std::string theme_path = dir->string();

    shell->indicator = app_indicator_new_with_path(shell->context->identity.package_name.c_str(), icon_name.c_str(),
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS, theme_path.c_str());
    // The indicator has no tooltip; its title carries the tooltip text.
    app_indicator_set_title(shell->indicator, shell->context->tray.tooltip.c_str());
    // An indicator shows only with a menu: an empty one, so a click opens nothing.
    shell->tray_menu = gtk_menu_new();
    g_object_ref_sink(shell->tray_menu);
    app_indicator_set_menu(shell->indicator, GTK_MENU(shell->tray_menu));
    app_indicator_set_status(shell->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void on_about(GSimpleAction*, GVariant*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const auto& identity = shell->context->identity;
    const std::string title = "About " + identity.product_name;
    gtk_show_about_dialog(shell->window != nullptr ? GTK_WINDOW(shell->window) : nullptr, "program-name",
                          identity.product_name.c_str(), "version", identity.version_text.c_str(), "logo",
                          shell->icon, "title", title.c_str(), nullptr);
}

void on_quit(GSimpleAction*, GVariant*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window != nullptr) gtk_widget_destroy(shell->window);
}

// The default application menu: the product name with its About panel and Quit.
void install_app_menu(Shell* shell) {
    const auto& name = shell->context->identity.product_name;
    g_set_application_name(name.c_str());
    const GActionEntry actions[] = {
        {"about", on_about, nullptr, nullptr, nullptr, {}},
        {"quit", on_quit, nullptr, nullptr, nullptr, {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(shell->app), actions, G_N_ELEMENTS(actions), shell);
    GMenu* menu = g_menu_new();
    const std::string about = "About " + name;
    const std::string quit = "Quit " + name;
    g_menu_append(menu, about.c_str(), "app.about");
    g_menu_append(menu, quit.c_str(), "app.quit");
    gtk_application_set_app_menu(shell->app, G_MENU_MODEL(menu));
    g_object_unref(menu);
}

void on_window_destroy(GtkWidget*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    shell->window = nullptr;
    shell->view = nullptr;
}

void on_activate(GtkApplication* app, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window != nullptr) {
        gtk_window_present(GTK_WINDOW(shell->window));
        return;
    }
    const WindowConfig& config = *shell->window_config;
    WebKitWebContext* web_context = create_web_context(shell);
    shell->view = create_web_view(shell, web_context);
    g_object_unref(web_context);

    shell->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(shell->window);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    if (config.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_icon(window, shell->icon);
    gtk_container_add(GTK_CONTAINER(shell->window), GTK_WIDGET(shell->view));
    g_signal_connect(shell->window, "destroy", G_CALLBACK(on_window_destroy), shell);
    gtk_application_add_window(app, window);

    webkit_web_view_load_uri(shell->view, page_address(config).c_str());
    gtk_widget_show_all(shell->window);
    gtk_window_present(window);
    create_tray_icon(shell);
}

void on_startup(GtkApplication*, gpointer data) { install_app_menu(static_cast<Shell*>(data)); }

}  // namespace

ShellOptions read_shell_options(int argc, char** argv) {
    ShellOptions options;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") options.automation = true;
    return options;
}

namespace {

// A launch context holding exactly the start-up environment: every variable of the current one
// removed, then the kept ones set, all in the context's own copy.
GAppLaunchContext* start_environment_context() {
    GAppLaunchContext* context = g_app_launch_context_new();
    gchar** current = g_app_launch_context_get_environment(context);
    for (gchar** entry = current; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        g_app_launch_context_unsetenv(context, std::string(text.substr(0, text.find('='))).c_str());
    }
    g_strfreev(current);
    for (char* const* entry = start_environment(); *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        g_app_launch_context_setenv(context, std::string(text.substr(0, equals)).c_str(), *entry + equals + 1);
    }
    return context;
}

}  // namespace

void open_with_default_handler(const std::string& url) {
    GAppLaunchContext* context = start_environment_context();
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), context, &error)) {
        g_warning("cannot open %s: %s", url.c_str(), error != nullptr ? error->message : "unknown error");
        if (error != nullptr) g_error_free(error);
    }
    g_object_unref(context);
}

namespace {

// What GTK would try to open, for the start-up error.
std::string display_problem() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool has_x11 = x11 != nullptr && *x11 != '\0';
    const bool has_wayland = wayland != nullptr && *wayland != '\0';
    if (!has_x11 && !has_wayland) return "cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    std::string named;
    if (has_wayland) named += std::string("WAYLAND_DISPLAY=") + wayland;
    if (has_x11) named += (named.empty() ? "" : ", ") + std::string("DISPLAY=") + x11;
    return "cannot open a display (" + named + ")";
}

// The render node WebKit would name to the page's process: the first the kernel made, else the name the
// first would have (no such device, as when only a software renderer exists).
std::string render_node() {
    std::string first;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("renderD") && (first.empty() || name < first)) first = std::move(name);
    }
    return "/dev/dri/" + (first.empty() ? std::string("renderD128") : first);
}

}  // namespace

void prepare_window_environment(const ShellOptions& options) {
    // Without automation nothing may attach a remote inspector to the window.
    if (!options.automation) {
        unsetenv("WEBKIT_INSPECTOR_SERVER");
        unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    // Software rendering without the compositor keeps the web process small and works on any
    // display, Xvfb included; the user's environment cannot switch it back on.
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", TRUE);
    // Frames copied through shared memory rather than DMA buffers: a few MiB less, same pixels.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    // Without the compositor the window process paints the page's frames with cairo and never uses
    // OpenGL: GTK does not probe GLX while opening the display, which loads the GL driver and its LLVM.
    g_setenv("GDK_GL", "disable", TRUE);
    // Named here, the render node spares WebKit an EGL display (the GL driver again) opened only to find it.
    g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", render_node().c_str(), FALSE);
}

Status run_application(const BridgePolicy& policy, const AppContext& context, const ShellOptions& options) {
    // GTK's own start-up would end the process itself when no display opens.
    if (!gtk_init_check(nullptr, nullptr)) return fail(display_problem());
    Shell shell;
    shell.policy = &policy;
    shell.context = &context;
    shell.options = options;
    shell.window_config = &context.windows.front();
    shell.icon = gdk_pixbuf_new_from_data(context.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, context.icon_width,
                                          context.icon_height, context.icon_width * 4, nullptr, nullptr);

    shell.app = gtk_application_new(context.identity.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(shell.app, "startup", G_CALLBACK(on_startup), &shell);
    g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), &shell);
    char program[] = "zelmor-edr-ui";
    char* args[] = {program, nullptr};
    int status = g_application_run(G_APPLICATION(shell.app), 1, args);
    // Commands still running may answer the closed window: the main thread keeps the loop's context
    // from now on, so their answers stay queued instead of being run by a task thread.
    while (!g_main_context_acquire(g_main_context_default())) g_thread_yield();
    // The window goes from the screen now, not when the process ends.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);

    if (shell.indicator != nullptr) g_object_unref(shell.indicator);
    if (shell.tray_menu != nullptr) g_object_unref(shell.tray_menu);
    if (!shell.tray_dir.empty()) remove_temp_folder(shell.tray_dir);
    g_object_unref(shell.app);
    g_object_unref(shell.icon);
    if (status != 0) return fail("the shell ended with status " + std::to_string(status));
    return {};
}

}  // namespace zelmor::ui
