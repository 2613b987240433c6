// RMM view

var RMM_STATES = [
  ['rmm-inventory-status', 'rmm_inventory_enabled'],
  ['rmm-file-transfer-status', 'rmm_file_transfer_enabled'],
  ['rmm-script-exec-status', 'rmm_script_exec_enabled'],
];

async function loadRmm() {
  await fetchViewData({ command: 'get_config_fields', label: 'loadRmm failed:', status: 'rmm-status' }, (fields) => {
    setStatus('rmm-status', '', 'error');
    const data = fields || {};
    for (const [id, member] of RMM_STATES) {
      const on = data[member] === true;
      showStatusLine(id, on ? 'ENABLED' : 'disabled', on ? 'var(--success)' : 'var(--text-muted)');
    }
  });
}
