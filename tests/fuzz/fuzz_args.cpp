// Argument decoding: any argument object, decoded by every row of the command table (the work
// itself is never run) and by each kind of getter.
#include "common/base/json_reader.h"
#include "tests/fuzz/fuzz_support.h"
#include "ui/command.h"

using namespace zelmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto body = read_json(fuzz::as_text(data, size));
    if (!body) return 0;
    for (const ui::CommandRow& row : ui::command_table()) {
        const ui::Args args(row.name, *body);
        auto job = row.decode(args);
        if (job) FUZZ_CHECK(static_cast<bool>(*job));
        else FUZZ_CHECK(job.error().starts_with("invalid args `"));
    }
    const ui::Args args("probe", *body);
    for (std::string_view key : {"count", "eventId", "allow", "fields", "profile", ""}) {
        if (auto text = args.text(key); text) FUZZ_CHECK(body->find(key) != nullptr);
        (void)args.optional_text(key);
        (void)args.boolean(key);
        if (auto count = args.count(key); count) FUZZ_CHECK(body->kind == JsonValue::Kind::object);
        (void)args.value(key);
    }
    return 0;
}
