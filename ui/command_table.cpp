// The program's command table: every command the page may call, where it runs, how it decodes.
#include "ui/command.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ui/command_task.h"
#include "ui/commands/agent_info.h"
#include "ui/commands/config.h"
#include "ui/commands/config_form.h"
#include "ui/commands/dashboard.h"
#include "ui/commands/dll.h"
#include "ui/commands/dlp.h"
#include "ui/commands/logs.h"
#include "ui/commands/platform.h"
#include "ui/commands/rules.h"
#include "ui/commands/services.h"
#include "ui/commands/update.h"
#include "ui/commands/stores.h"

namespace zelmor::ui {

namespace {

// A key as a template argument, so a row's argument list is part of its decoder's type.
template <std::size_t N>
struct Key {
    // N counts the literal's terminating zero, and view drops it: Key("count") has N = 6 and views
    // as "count".
    char name[N];
    // A constexpr constructor and a public array make Key a structural type, which C++20 needs for
    // a class-type template argument.
    constexpr Key(const char (&text)[N]) { std::copy_n(text, N, name); }
    constexpr std::string_view view() const { return {name, N - 1}; }
};

// Arguments, read in the order a row lists them; the first that fails is the answer.
template <Key K>
struct Text {
    // Each argument type has a static read that returns a Result. read_all builds its tuple from
    // their value types, here std::string.
    static Result<std::string> read(const Args& a) { return a.text(K.view()); }
};
template <Key K>
struct OptionalText {
    static Result<std::optional<std::string>> read(const Args& a) { return a.optional_text(K.view()); }
};
template <Key K>
struct Flag {
    static Result<bool> read(const Args& a) { return a.boolean(K.view()); }
};
template <Key K>
struct Count {
    // Range checks stay in Args::count, so a negative or oversized count fails before any work
    // exists.
    static Result<std::uint64_t> read(const Args& a) { return a.count(K.view()); }
};
struct FormFields {
    // A missing "fields" keeps Args::value's own error text. A present but malformed record is
    // wrapped by a.error, so the text names the key and the command.
    static Result<ConfigFieldsInput> read(const Args& a) {
        auto value = a.value("fields");
        if (!value) return fail(value.error());
        auto fields = config_fields_input_from_json(**value);
        if (!fields) return fail(a.error("fields", fields.error()));
        return std::move(*fields);
    }
};

// Answers: how the value of a command's work becomes its reply.
constexpr auto text = [](std::string_view value) { return reply_text(value); };
// json passes the value through to_json, while record builds an OJson from it directly, for values
// OJson already accepts.
constexpr auto json = [](const auto& value) { return reply_json(to_json(value)); };
constexpr auto record = [](const auto& value) { return reply_json(OJson(value)); };
// It takes no value, so it suits only works whose Result carries void; answer calls it with none.
constexpr auto null = [] { return reply_null(); };
// The work wrote its answer as JSON itself.
constexpr auto written = [](std::string value) -> Reply { return value; };
// The writer is a template argument, for values with their own converter, such as
// config_fields_to_json.
template <auto Write>
constexpr auto json_by = [](const auto& value) { return reply_json(Write(value)); };

// The primary template is false and the Result<T> specialisation is true. answer strips const and
// references before asking.
template <class T>
constexpr bool is_result = false;
template <class T>
constexpr bool is_result<Result<T>> = true;

// A command's own error is its answer; otherwise its value, written by the row's answer.
template <auto Answer, class Value>
Reply answer(Value&& value) {
    using Plain = std::remove_cvref_t<Value>;
    // A plain return value cannot fail at this point; get_host_platform's value, for one, goes
    // straight to text.
    if constexpr (!is_result<Plain>) {
        return Answer(std::forward<Value>(value));
    } else {
        // A failed Result is the reply as it stands, and the row's Answer is never called.
        if (!value) return fail(value.error());
        if constexpr (std::is_void_v<typename Plain::value_type>)
            return Answer();
        else
            return Answer(*value);
    }
}

// The row's arguments, read in order; the first failure is the decoding's error.
template <class... Params>
Result<std::tuple<typename decltype(Params::read(std::declval<const Args&>()))::value_type...>> read_all(
    const Args& args) {
    // Braced initialisation reads the arguments left to right.
    std::tuple<decltype(Params::read(args))...> read{Params::read(args)...};
    std::optional<std::string> error;
    // The fold tests error before r, so only the first failure is kept. Later failures are not
    // looked at, though every read has already run.
    std::apply([&](auto&... r) { ((error || r ? void() : void(error = r.error())), ...); }, read);
    if (error) return fail(std::move(*error));
    // This is reached only when every Result holds a value. Each value is moved into a plain
    // tuple, for example tuple<bool, bool, std::string> for set_active_response.
    return std::apply([](auto&... r) { return std::tuple(std::move(*r)...); }, read);
}

// Arguments are decoded now, so a bad request fails before any job exists. The Job keeps the
// values and calls Work only when it is invoked.
template <auto Work, auto Answer, class... Params>
Result<zelmor::ui::Work> decode(const Args& args) {
    auto values = read_all<Params...>(args);
    if (!values) return fail(std::move(values.error()));
    // mutable lets the job move its stored values into Work rather than copy them.
    return zelmor::ui::Work{Job([values = std::move(*values)]() mutable -> Reply {
                                return answer<Answer>(std::apply([](auto&... v) { return Work(std::move(v)...); }, values));
                            }),
                            {}};
}

// Task rows answer through their task: their work receives it before its arguments.
template <auto Work, class... Params>
Result<zelmor::ui::Work> decode_task(const Args& args) {
    // Decoded as eagerly as in decode. Here job stays empty and only task is set, which is enough
    // for Work's bool to be true.
    auto values = read_all<Params...>(args);
    if (!values) return fail(std::move(values.error()));
    return zelmor::ui::Work{{}, TaskJob([values = std::move(*values)](const CommandTask& task) mutable {
                                std::apply([&](auto&... v) { Work(task, std::move(v)...); }, values);
                            })};
}

// One maker per place a command runs.
template <auto Work, auto Answer, class... Params>
CommandRow inline_row(std::string_view name) {
    // Each maker stores a pointer to one decoder instantiation, so the row's argument list and
    // answer are fixed at compile time.
    return {name, Runs::inline_call, &decode<Work, Answer, Params...>};
}
template <auto Work, auto Answer, class... Params>
CommandRow pool_row(std::string_view name) {
    return {name, Runs::pool, &decode<Work, Answer, Params...>};
}
// There is no Answer parameter, because a task's work answers on its own through the task.
template <auto Work, class... Params>
CommandRow task_row(std::string_view name) {
    return {name, Runs::task, &decode_task<Work, Params...>};
}

}  // namespace

// The table is built once on the first call, which C++ makes thread-safe for a function-local
// static, and then returned by reference. Names are literals, so their views stay valid. Arguments
// decode in listed order, so set_active_response with both "prevention" and "minSeverity" missing
// reports "prevention".
const std::vector<CommandRow>& command_table() {
    // clang-format off
    static const std::vector<CommandRow> rows = {
        inline_row<get_config, text>("get_config"),
        inline_row<save_config, null, Text<"content">>("save_config"),
        inline_row<get_active_response, json>("get_active_response"),
        inline_row<set_active_response, text, Flag<"enabled">, Flag<"prevention">, Text<"minSeverity">>("set_active_response"),
        inline_row<check_config_password, record, Text<"password">>("check_config_password"),
        inline_row<get_config_fields, json_by<config_fields_to_json>>("get_config_fields"),
        inline_row<get_agent_version, json>("get_agent_version"),
        inline_row<get_sender_status, sender_status_to_json>("get_sender_status"),
        inline_row<get_host_platform, text>("get_host_platform"),
        inline_row<get_rules_info, json>("get_rules_info"),
        pool_row<save_config_fields_sync, null, FormFields>("save_config_fields"),
        pool_row<recent_logs_reply, written, Count<"count">>("get_recent_logs"),
        pool_row<recent_threats_reply, written, Count<"count">>("get_recent_threats"),
        pool_row<get_dashboard_sync, json>("get_dashboard"),
        pool_row<get_service_status_sync, json>("get_service_status"),
        pool_row<get_dlp_events_sync, json, Count<"count">>("get_dlp_events"),
        task_row<decide_dlp_event, Text<"eventId">, Flag<"allow">, Text<"adminPassword">>("decide_dlp_event"),
        pool_row<start_service_sync, text, Text<"serviceName">>("start_service_cmd"),
        pool_row<stop_service_sync, text, Text<"serviceName">>("stop_service_cmd"),
        pool_row<restart_service_sync, text, Text<"serviceName">>("restart_service_cmd"),
        pool_row<install_service_sync, text, Text<"serviceName">>("install_service_cmd"),
        pool_row<dll_run_scan_sync, json_by<dll_scan_run_result_to_json>, OptionalText<"profile">>("dll_run_scan"),
        pool_row<get_latest_dll_scan_sync, json_by<dll_scan_summary_to_json>>("get_latest_dll_scan"),
        pool_row<get_zero_trust_sync, json>("get_zero_trust"),
        pool_row<analyze_zero_trust_sync, json>("analyze_zero_trust"),
        pool_row<get_quarantine_sync, json>("get_quarantine"),
        task_row<quarantine_release, Text<"itemId">>("quarantine_release"),
        task_row<quarantine_delete, Text<"itemId">>("quarantine_delete"),
        pool_row<get_patches_sync, json>("get_patches"),
        task_row<scan_patches>("scan_patches"),
        task_row<deploy_patch, Text<"patchId">>("deploy_patch"),
        task_row<deploy_all_patches>("deploy_all_patches"),
        task_row<sync_rules_cmd>("sync_rules_cmd"),
        task_row<check_update_cmd>("check_update_cmd"),
        task_row<install_update_cmd>("install_update_cmd"),
    };
    // clang-format on
    return rows;
}

}  // namespace zelmor::ui
