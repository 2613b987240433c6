// The blocking halves of the zero-trust, quarantine and patch commands; each opens its store afresh.
#pragma once

#include <string>
#include <string_view>

#include "common/patches.h"
#include "common/quarantine.h"
#include "common/base/result.h"
#include "common/zero_trust.h"

namespace zelmor::ui {

ZeroTrustInfo get_zero_trust_sync();
ZeroTrustInfo analyze_zero_trust_sync();

QuarantineInfo get_quarantine_sync();
// "Item {} released from quarantine", or "Item {} not found" / "Item already released".
Result<std::string> quarantine_release_sync(std::string_view item_id);
// "Item {} deleted from quarantine", or "Item {} not found".
Result<std::string> quarantine_delete_sync(std::string_view item_id);

PatchInfo get_patches_sync();
PatchInfo scan_patches_sync();
Result<std::string> deploy_patch_sync(std::string_view patch_id);
Result<std::string> deploy_all_patches_sync();

}  // namespace zelmor::ui
