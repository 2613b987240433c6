// The store commands: resolve the data directory, open the store, act, drop it.
#include "ui/commands/stores.h"

#include "ui/commands/config_files.h"

namespace zelmor::ui {

ZeroTrustInfo get_zero_trust_sync() { return ZeroTrustEngine(data_dir()).get_info(); }

ZeroTrustInfo analyze_zero_trust_sync() {
    ZeroTrustEngine engine(data_dir());
    engine.analyze();
    return engine.get_info();
}

QuarantineInfo get_quarantine_sync() { return QuarantineStore(data_dir()).get_info(); }

Result<std::string> quarantine_release_sync(std::string_view item_id) {
    QuarantineStore store(data_dir());
    if (auto released = store.release(item_id); !released) return fail(released.error());
    return "Item " + std::string(item_id) + " released from quarantine";
}

Result<std::string> quarantine_delete_sync(std::string_view item_id) {
    QuarantineStore store(data_dir());
    if (auto deleted = store.delete_item(item_id); !deleted) return fail(deleted.error());
    return "Item " + std::string(item_id) + " deleted from quarantine";
}

PatchInfo get_patches_sync() { return PatchStore(data_dir()).get_info(); }

PatchInfo scan_patches_sync() {
    PatchStore store(data_dir());
    store.scan();
    return store.get_info();
}

Result<std::string> deploy_patch_sync(std::string_view patch_id) { return PatchStore(data_dir()).deploy_patch(patch_id); }

Result<std::string> deploy_all_patches_sync() { return PatchStore(data_dir()).deploy_all(); }

}  // namespace zelmor::ui
