// The program's command table: every command the page may call, where it runs, how it decodes.
#include "ui/command.h"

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

const std::vector<CommandRow>& command_table() {
    static const std::vector<CommandRow> rows = {
        {"get_config", Runs::inline_call,
         [](const Args&) -> Result<Job> {
             return Job([]() -> Reply {
                 auto text = get_config();
                 if (!text) return fail(text.error());
                 return reply_text(*text);
             });
         }},
        {"save_config", Runs::inline_call,
         [](const Args& a) -> Result<Job> {
             auto content = a.text("content");
             if (!content) return fail(content.error());
             return Job([content = std::move(*content)]() -> Reply {
                 auto saved = save_config(content);
                 if (!saved) return fail(saved.error());
                 return reply_null();
             });
         }},
        {"get_active_response", Runs::inline_call,
         [](const Args&) -> Result<Job> { return Job([] { return reply_json(to_json(get_active_response())); }); }},
        {"set_active_response", Runs::inline_call,
         [](const Args& a) -> Result<Job> {
             auto enabled = a.boolean("enabled");
             if (!enabled) return fail(enabled.error());
             auto prevention = a.boolean("prevention");
             if (!prevention) return fail(prevention.error());
             auto severity = a.text("minSeverity");
             if (!severity) return fail(severity.error());
             return Job([enabled = *enabled, prevention = *prevention, severity = std::move(*severity)]() -> Reply {
                 auto answer = set_active_response(enabled, prevention, severity);
                 if (!answer) return fail(answer.error());
                 return reply_text(*answer);
             });
         }},
        {"check_config_password", Runs::inline_call,
         [](const Args& a) -> Result<Job> {
             auto password = a.text("password");
             if (!password) return fail(password.error());
             return Job([password = std::move(*password)] { return reply_json(OJson(check_config_password(password))); });
         }},
        {"get_config_fields", Runs::inline_call,
         [](const Args&) -> Result<Job> {
             return Job([] { return reply_json(config_fields_to_json(get_config_fields())); });
         }},
        {"get_agent_version", Runs::inline_call,
         [](const Args&) -> Result<Job> { return Job([] { return reply_json(to_json(get_agent_version())); }); }},
        {"get_sender_status", Runs::inline_call,
         [](const Args&) -> Result<Job> {
             return Job([]() -> Reply { return sender_status_to_json(get_sender_status()); });
         }},
        {"get_host_platform", Runs::inline_call,
         [](const Args&) -> Result<Job> { return Job([] { return reply_text(get_host_platform()); }); }},
        {"get_rules_info", Runs::inline_call,
         [](const Args&) -> Result<Job> { return Job([] { return reply_json(to_json(get_rules_info())); }); }},
        {"save_config_fields", Runs::pool,
         [](const Args& a) -> Result<Job> {
             auto value = a.value("fields");
             if (!value) return fail(value.error());
             auto fields = config_fields_input_from_json(**value);
             if (!fields) return fail(a.error("fields", fields.error()));
             return Job([fields = std::move(*fields)]() mutable -> Reply {
                 auto saved = save_config_fields_sync(std::move(fields));
                 if (!saved) return fail(saved.error());
                 return reply_null();
             });
         }},
        {"get_recent_logs", Runs::pool,
         [](const Args& a) -> Result<Job> {
             auto count = a.count("count");
             if (!count) return fail(count.error());
             return Job([count = *count]() -> Reply { return recent_logs_answer(get_recent_logs_sync(count)); });
         }},
        {"get_recent_threats", Runs::pool,
         [](const Args& a) -> Result<Job> {
             auto count = a.count("count");
             if (!count) return fail(count.error());
             return Job(
                 [count = *count]() -> Reply { return recent_threats_answer(get_recent_threats_sync(count)); });
         }},
        {"get_dashboard", Runs::pool,
         [](const Args&) -> Result<Job> { return Job([] { return reply_json(to_json(get_dashboard_sync())); }); }},
        {"get_service_status", Runs::pool,
         [](const Args&) -> Result<Job> { return Job([] { return reply_json(to_json(get_service_status_sync())); }); }},
        {"get_dlp_events", Runs::pool,
         [](const Args& a) -> Result<Job> {
             auto count = a.count("count");
             if (!count) return fail(count.error());
             return Job([count = *count] { return reply_json(to_json(get_dlp_events_sync(count))); });
         }},
        {"decide_dlp_event", Runs::pool,
         [](const Args& a) -> Result<Job> {
             auto event_id = a.text("eventId");
             if (!event_id) return fail(event_id.error());
             auto allow = a.boolean("allow");
             if (!allow) return fail(allow.error());
             auto password = a.text("adminPassword");
             if (!password) return fail(password.error());
             return Job([event_id = std::move(*event_id), allow = *allow, password = std::move(*password)]() -> Reply {
                 auto decided = decide_dlp_event_sync(event_id, allow, password);
                 if (!decided) return fail(decided.error());
                 return reply_null();
             });
         }},
        {"start_service_cmd", Runs::pool,
         [](const Args& a) -> Result<Job> {
             auto name = a.text("serviceName");
             if (!name) return fail(name.error());
             return Job([name = std::move(*name)]() -> Reply {
                 auto answer = start_service_sync(name);
                 if (!answer) return fail(answer.error());
                 return reply_text(*answer);
             });
         }},
        {"stop_service_cmd", Runs::pool,
         [](const Args& a) -> Result<Job> {
             auto name = a.text("serviceName");
             if (!name) return fail(name.error());
             return Job([name = std::move(*name)]() -> Reply {
                 auto answer = stop_service_sync(name);
                 if (!answer) return fail(answer.error());
                 return reply_text(*answer);
             });
         }},
        {"restart_service_cmd", Runs::pool,
         [](const Args& a) -> Result<Job> {
             auto name = a.text("serviceName");
             if (!name) return fail(name.error());
             return Job([name = std::move(*name)]() -> Reply {
                 auto answer = restart_service_sync(name);
                 if (!answer) return fail(answer.error());
                 return reply_text(*answer);
             });
         }},
        {"install_service_cmd", Runs::pool,
         [](const Args& a) -> Result<Job> {
             auto name = a.text("serviceName");
             if (!name) return fail(name.error());
             return Job([name = std::move(*name)]() -> Reply {
                 auto answer = install_service_sync(name);
                 if (!answer) return fail(answer.error());
                 return reply_text(*answer);
             });
         }},
        {"dll_run_scan", Runs::pool,
         [](const Args& a) -> Result<Job> {
             auto profile = a.optional_text("profile");
             if (!profile) return fail(profile.error());
             return Job([profile = std::move(*profile)]() -> Reply {
                 auto result = dll_run_scan_sync(profile);
                 if (!result) return fail(result.error());
                 return reply_json(dll_scan_run_result_to_json(*result));
             });
         }},
        {"get_latest_dll_scan", Runs::pool,
         [](const Args&) -> Result<Job> {
             return Job([]() -> Reply {
                 auto summary = get_latest_dll_scan_sync();
                 if (!summary) return fail(summary.error());
                 return reply_json(dll_scan_summary_to_json(*summary));
             });
         }},
        {"get_zero_trust", Runs::pool,
         [](const Args&) -> Result<Job> { return Job([] { return reply_json(to_json(get_zero_trust_sync())); }); }},
        {"analyze_zero_trust", Runs::pool,
         [](const Args&) -> Result<Job> { return Job([] { return reply_json(to_json(analyze_zero_trust_sync())); }); }},
        {"get_quarantine", Runs::pool,
         [](const Args&) -> Result<Job> { return Job([] { return reply_json(to_json(get_quarantine_sync())); }); }},
        {"quarantine_release", Runs::pool,
         [](const Args& a) -> Result<Job> {
             auto id = a.text("itemId");
             if (!id) return fail(id.error());
             return Job([id = std::move(*id)]() -> Reply {
                 auto answer = quarantine_release_sync(id);
                 if (!answer) return fail(answer.error());
                 return reply_text(*answer);
             });
         }},
        {"quarantine_delete", Runs::pool,
         [](const Args& a) -> Result<Job> {
             auto id = a.text("itemId");
             if (!id) return fail(id.error());
             return Job([id = std::move(*id)]() -> Reply {
                 auto answer = quarantine_delete_sync(id);
                 if (!answer) return fail(answer.error());
                 return reply_text(*answer);
             });
         }},
        {"get_patches", Runs::pool,
         [](const Args&) -> Result<Job> { return Job([] { return reply_json(to_json(get_patches_sync())); }); }},
        {"scan_patches", Runs::pool,
         [](const Args&) -> Result<Job> { return Job([] { return reply_json(to_json(scan_patches_sync())); }); }},
        {"deploy_patch", Runs::pool,
         [](const Args& a) -> Result<Job> {
             auto id = a.text("patchId");
             if (!id) return fail(id.error());
             return Job([id = std::move(*id)]() -> Reply {
                 auto answer = deploy_patch_sync(id);
                 if (!answer) return fail(answer.error());
                 return reply_text(*answer);
             });
         }},
        {"deploy_all_patches", Runs::pool,
         [](const Args&) -> Result<Job> {
             return Job([]() -> Reply {
                 auto answer = deploy_all_patches_sync();
                 if (!answer) return fail(answer.error());
                 return reply_text(*answer);
             });
         }},
        {"sync_rules_cmd", Runs::task, [](const Args&) -> Result<Job> { return Job([] { return sync_rules_cmd(); }); }},
        {"check_update_cmd", Runs::task, [](const Args&) -> Result<Job> { return Job([] { return check_update_cmd(); }); }},
        {"install_update_cmd", Runs::task,
         [](const Args&) -> Result<Job> { return Job([] { return install_update_cmd(); }); }},
    };
    return rows;
}

}  // namespace zelmor::ui
