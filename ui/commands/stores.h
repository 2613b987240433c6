// The zero-trust, quarantine and patch commands; each opens its store afresh.
#pragma once

#include <string>
#include <string_view>

#include "common/patches.h"
#include "common/quarantine.h"
#include "common/base/result.h"
#include "common/zero_trust.h"
#include "ui/command_task.h"

namespace zelmor::ui {

ZeroTrustInfo get_zero_trust_sync();
ZeroTrustInfo analyze_zero_trust_sync();

QuarantineInfo get_quarantine_sync();
// "Item {} released from quarantine", or "Item {} not found" / "Item already released".
void quarantine_release(const CommandTask& task, std::string item_id);
// "Item {} deleted from quarantine", or "Item {} not found".
void quarantine_delete(const CommandTask& task, std::string item_id);

PatchInfo get_patches_sync();
// The new list, written to patches.json under the data folder's lock.
void scan_patches(const CommandTask& task);
// The installation runs once; only its mark in patches.json waits for the data folder's lock.
void deploy_patch(const CommandTask& task, std::string patch_id);
void deploy_all_patches(const CommandTask& task);

}  // namespace zelmor::ui
