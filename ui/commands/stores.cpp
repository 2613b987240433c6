// The store commands: resolve the data directory, open the store, act under the data folder's lock
// (waited for without a thread, for a bounded time), drop the store.
#include "ui/commands/stores.h"

#include <memory>

#include "ui/commands/config_files.h"
#include "ui/folder_lock_wait.h"

namespace zelmor::ui {

namespace fs = std::filesystem;

namespace {

Reply text_reply(const Result<std::string>& value) {
    if (!value) return fail(value.error());
    return reply_text(*value);
}

// The installation has run: its answer stands, and only its mark waits for the lock. A mark that
// cannot be written is logged, as any failed write of patches.json.
void record_deployment(const CommandTask& task, const fs::path& folder, std::shared_ptr<PatchStore> store,
                       PatchDeployment deployment) {
    const Result<std::string> answer = deployment.answer;
    under_folder_lock(
        task, folder,
        [store, deployment = std::move(deployment)](const FolderLock& lock) {
            return text_reply(store->record(deployment, lock));
        },
        [store, answer](const std::string& why) -> Reply {
            store->persist_failed(why);
            return text_reply(answer);
        });
}

}  // namespace

ZeroTrustInfo get_zero_trust_sync() { return ZeroTrustEngine(data_dir()).get_info(); }

ZeroTrustInfo analyze_zero_trust_sync() {
    ZeroTrustEngine engine(data_dir());
    engine.analyze();
    return engine.get_info();
}

QuarantineInfo get_quarantine_sync() { return QuarantineStore(data_dir()).get_info(); }

namespace {

using QuarantineChange = Status (QuarantineStore::*)(std::string_view id, const FolderLock& lock);

// A release or a delete of one item: its success text "Item {id} {done} quarantine"; while another
// process holds the lock, "Could not {verb} item {id}: {why}; {unchanged}".
void change_quarantined_item(const CommandTask& task, std::string item_id, QuarantineChange change, std::string done,
                             std::string verb, std::string unchanged) {
    task.on_pool([task, item_id, change, done, verb, unchanged] {
        const fs::path folder = data_dir();
        auto store = std::make_shared<QuarantineStore>(folder);
        under_folder_lock(
            task, folder,
            [store, item_id, change, done](const FolderLock& lock) -> Reply {
                if (auto changed = (*store.*change)(item_id, lock); !changed) return fail(changed.error());
                return reply_text("Item " + item_id + " " + done + " quarantine");
            },
            [item_id, verb, unchanged](const std::string& why) -> Reply {
                return fail("Could not " + verb + " item " + item_id + ": " + why + "; " + unchanged);
            });
    });
}

}  // namespace

void quarantine_release(const CommandTask& task, std::string item_id) {
    change_quarantined_item(task, std::move(item_id), &QuarantineStore::release, "released from", "release",
                            "the item stays in quarantine");
}

void quarantine_delete(const CommandTask& task, std::string item_id) {
    change_quarantined_item(task, std::move(item_id), &QuarantineStore::delete_item, "deleted from", "delete",
                            "nothing was deleted");
}

PatchInfo get_patches_sync() { return PatchStore(data_dir()).get_info(); }

void scan_patches(const CommandTask& task) {
    task.on_pool([task] {
        const fs::path folder = data_dir();
        auto store = std::make_shared<PatchStore>(folder);
        store->scan();
        under_folder_lock(
            task, folder,
            [store](const FolderLock& lock) -> Reply {
                store->persist(lock);
                return reply_json(to_json(store->get_info()));
            },
            // The scan never fails: the list it found is the answer, written or not.
            [store](const std::string& why) -> Reply {
                store->persist_failed(why);
                return reply_json(to_json(store->get_info()));
            });
    });
}

void deploy_patch(const CommandTask& task, std::string patch_id) {
    task.on_pool([task, patch_id] {
        const fs::path folder = data_dir();
        auto store = std::make_shared<PatchStore>(folder);
        auto deployment = store->deploy_patch(patch_id);
        record_deployment(task, folder, store, std::move(deployment));
    });
}

void deploy_all_patches(const CommandTask& task) {
    task.on_pool([task] {
        const fs::path folder = data_dir();
        auto store = std::make_shared<PatchStore>(folder);
        auto deployment = store->deploy_all();
        record_deployment(task, folder, store, std::move(deployment));
    });
}

}  // namespace zelmor::ui
