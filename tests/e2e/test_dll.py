"""DLL view in the real window (shown by script, as this platform hides it): scan runs through a fake scanner,
the latest report, filters, paging, the detail panel read from the report and its knowledge-base link."""

import json
import os

import harness
from fixtures import (click_pager, console, hidden, opened_links, rows_text, screenshot, set_value,
                      text_of, wait_text, workspace)

KB_LINK = "https://kb.example.test/hijack/VERSION.dll"
BINARY_51 = "C:\\Program Files\\Vendor\\Updater\\bin\\" + "u" * 8 + "svc.exe"  # 51 characters: shortened
WRITABLE = "C:\\ProgramData\\Vendor\\Updater\\cache\\VERSION.dll"
NO_DATA = 'No scan data yet. Click "Run scan now" to start one, or wait for the scheduled scan.'


def finding(index, **fields):
    record = {"Id": f"F-{index:04d}", "BinaryPath": f"C:\\Apps\\app{index:02d}.exe", "DllName": f"lib{index:02d}.dll",
              "HijackWritablePath": f"C:\\Users\\Public\\app{index:02d}", "Type": "SearchOrder",
              "Trigger": "RunKey", "TriggerIdentifier": f"HKLM-Run-{index:02d}", "RunAsAccount": "alice",
              "Tier": "Medium", "Confidence": 50, "FinalScore": 5.0}
    record.update(fields)
    return record


FINDINGS = [
    finding(0, BinaryPath=BINARY_51, DllName="VERSION.dll", HijackWritablePath=WRITABLE, Type="Phantom",
            Trigger="Service", TriggerIdentifier="SvcHost-Updater", RunAsAccount="NT AUTHORITY\\SYSTEM", Tier="Confirmed",
            Confidence=87.6, ImpactScore=8.04, FinalScore=9.25, IsKnownVulnerability=True, ServiceStartType=2,
            TaskFrequencySeconds=None, SurvivesReboot=True, ConfirmedSeDebug=False, AppStillFunctional=True,
            FilterResults={"Writable": "Passed", "Signed": "Failed", "Manifest": "Skipped", "KnownDll": "n/a",
                           "Protected": "Passed", "Arch": "Failed"},
            UseCases=["Persistence as SYSTEM"], Notes=[], ProxyExports=["GetFileVersionInfoW", "VerQueryValueW"],
            KnowledgeBaseReference=KB_LINK, DiscoverySource="service-scan", DiscoveredAt="2026-05-18T03:12:44Z",
            CanaryResult="Confirmed", ConfirmedPrivilege="SYSTEM", LoadLibAnalysisConfidence="High"),
    finding(1, Tier="high", RunAsAccount="LocalSystem", ServiceStartType=7, KnowledgeBaseReference="KB-12345",
            DllName="Crypt32.DLL", FinalScore=7.44),
    finding(2, Tier="High", Trigger="ScheduledTask", RunAsAccount="", HijackWritablePath="C:\\needle\\here"),
    finding(3, Tier="High", Type="SideLoading"),
    finding(4, Tier="Low"),
    finding(5, Tier="Low", RunAsAccount="system"),
    finding(6), finding(7), finding(8), finding(9), finding(10), finding(11),
    "not a finding object",
]

REPORT = {"ScanDate": "2026-05-18T03:00:00.5Z", "ProfileUsed": "safe", "ScanMode": "manual", "ScanDuration": "00:05:12",
          "TotalFindings": 13, "Confirmed": [FINDINGS[0]], "High": FINDINGS[2:4], "Medium": FINDINGS[6:12],
          "Low": FINDINGS[4:6], "AllFindings": FINDINGS}


# The items of the first finding's "FilterResults" as the page receives them: the finding's `raw` object is
# written back with its keys in ascending byte order, like every untyped value the console re-serialises.
FILTER_ITEMS = ["\u2717 Arch Failed", "\u00b7 KnownDll n/a", "\u223c Manifest Skipped", "\u2713 Protected Passed",
                "\u2717 Signed Failed", "\u2713 Writable Passed"]


def fake_scanner(space):
    """Quillspur.exe: records its arguments; fails while a 'fail' file exists, else copies the report to --output."""
    root = space.root
    with open(os.path.join(root, "report.json"), "w") as f:
        json.dump(REPORT, f)
    space.tool("Quillspur.exe", f"""
printf '%s\\n' "$@" > '{root}/scanner.args'
if [ -e '{root}/fail' ]; then
  echo 'loading drivers' >&2
  echo 'fatal: access denied' >&2
  exit 3
fi
sleep 1
out=''
while [ $# -gt 0 ]; do
  if [ "$1" = --output ]; then out="$2"; fi
  shift
done
cp '{root}/report.json' "$out"
""")


def show_dll_view(window):
    """Undoes the platform check's hiding, then opens the view through its navigation link."""
    window.wait_for(lambda: window.execute("return document.getElementById('page-posture').style.display === 'none';"),
                    message="the platform check did not hide the DLL view")
    window.execute("document.getElementById('page-posture').style.display = '';"
                   "document.querySelector('.nav-link[data-page=\"posture\"]').closest('li').style.display = '';")
    window.click('.nav-link[data-page="posture"]')
    window.wait_for(lambda: window.execute("return document.getElementById('page-posture').classList.contains('active');"),
                    message="the DLL view did not open")


def scan_button(window):
    return window.execute("const b = document.getElementById('dll-scan-btn');"
                          "return [b.disabled, b.textContent.trim(), !!b.querySelector('svg')];")


def counters(window):
    return [text_of(window, i) for i in ("dll-total", "dll-confirmed", "dll-high", "dll-medium")]


def detail_sections(window):
    """The detail body as [section title, [[label, value], ...] or [list item texts]] pairs, in page order."""
    return window.execute(
        "return [...document.querySelectorAll('#dll-detail-body .detail-section')].map(s => {"
        "  const grid = s.querySelector('dl');"
        "  return [s.querySelector('h4').textContent, grid"
        "    ? [...grid.querySelectorAll('dt')].map(dt => [dt.textContent, dt.nextElementSibling.textContent])"
        "    : [...s.querySelectorAll('li')].map(li => li.textContent)];"
        "});")


def test_dll_scan_report_filters_and_detail():
    with workspace() as space:
        fake_scanner(space)
        space.make_agent()
        open(os.path.join(space.root, "fail"), "w").close()
        with console(space, record_links=True) as window:
            show_dll_view(window)
            wait_text(window, "dll-scan-meta", NO_DATA)
            assert counters(window) == ["0", "0", "0", "0"]
            assert rows_text(window, "#dll-table-body tr") == [["No findings match the current filters"]]
            assert text_of(window, "dll-info") == "No findings"

            window.click("#dll-scan-btn")
            wait_text(window, "dll-info", "Scan failed: Quillspur exited with 3 after 0s. stderr: loading drivers | "
                                          "fatal: access denied")
            assert scan_button(window) == [False, "Run scan now", True]

            os.remove(os.path.join(space.root, "fail"))
            window.click("#dll-scan-btn")
            wait_text(window, "dll-info", "Spawning Quillspur.exe (safe profile, no ETW/canary)\u2026")
            assert scan_button(window) == [True, "Scanning\u2026 (~5\u20137 min)", True]
            wait_text(window, "dll-info", "Showing 1 to 10 of 13 findings")
            assert scan_button(window) == [False, "Run scan now", True]
            with open(os.path.join(space.root, "scanner.args")) as f:
                args = f.read().splitlines()
            assert args[:4] == ["--profile", "safe", "--format", "json"] and args[6:] == ["--no-canary", "--no-etw"]
            assert args[5].startswith(os.path.join(space.local_app_data, "Zelmor", "dll-scans", "scan-manual-"))

            assert counters(window) == ["13", "1", "2", "6"]
            screenshot(window, "dll")
            assert text_of(window, "dll-scan-meta") == ("Last scan: 2026-05-18 03:00:00 UTC \u2014 profile=safe, "
                                                        "mode=manual, duration=00:05:12, Low=2")
            rows = rows_text(window, "#dll-table-body tr")
            assert rows[0] == ["Confirmed", "9.3", "Service", "SvcHost-Updater", "\u2026" + BINARY_51[1:], "VERSION.dll",
                               WRITABLE[-40:].rjust(41, "\u2026"), "Phantom", "NT AUTHORITY\\SYSTEM"]
            assert window.execute("const r = document.querySelector('#dll-table-body tr');"
                                  "return [r.className, r.cells[4].title, r.cells[6].title,"
                                  " r.querySelector('.badge').className];") \
                == ["known-vuln", BINARY_51, WRITABLE, "badge badge-danger"]
            assert rows[1][:2] == ["high", "7.4"]

            click_pager(window, "dll-pagination", "2")
            wait_text(window, "dll-info", "Showing 11 to 13 of 13 findings")
            assert rows_text(window, "#dll-table-body tr")[2] == ["-", "0.0", "-", "-", "", "-", "", "-", "-"]
            window.click("#dll-table-body tr:nth-child(3) td:nth-child(1)")
            assert hidden(window, "dll-detail"), "a finding without its report object opens no detail"

            filter_rows = [
                # (search, tier, trigger, type, system) -> ids of the findings kept
                (("crypt32", "all", "all", "all", "all"), ["F-0001"]),       # the DLL name, another letter case
                (("needle", "all", "all", "all", "all"), []),                # the writable path is not searched
                (("", "High", "all", "all", "all"), ["F-0002", "F-0003"]),   # "high" is another tier
                (("", "all", "ScheduledTask", "all", "all"), ["F-0002"]),
                (("", "all", "all", "SideLoading", "all"), ["F-0003"]),
                (("", "all", "all", "all", "system"), ["F-0000", "F-0001", "F-0005"]),
                (("", "Low", "all", "all", "other"), ["F-0004"]),
            ]
            for (search, tier, trigger, type_, system), ids in filter_rows:
                for element_id, value in (("dll-tier-filter", tier), ("dll-trigger-filter", trigger),
                                          ("dll-type-filter", type_), ("dll-system-filter", system)):
                    set_value(window, element_id, value)
                set_value(window, "dll-search", search, "input")
                kept = window.execute("return _dllFiltered.map(f => f.raw.Id);")
                assert kept == ids, (search, tier, trigger, type_, system, kept)
                if not ids:
                    assert rows_text(window, "#dll-table-body tr") == [["No findings match the current filters"]]
            set_value(window, "dll-system-filter", "all")
            set_value(window, "dll-tier-filter", "all")

            window.click("#dll-table-body tr:nth-child(1) td:nth-child(2)")
            window.wait_for(lambda: not hidden(window, "dll-detail"), message="the detail did not open")
            assert text_of(window, "dll-detail-title") == "Finding details \u2014 Confirmed Score: 9.3/10Known vulnerability"
            sections = detail_sections(window)
            detail = dict(sections)
            assert [title for title, _ in sections] == ["Identification", "Trigger context", "Scoring", "Filter pipeline",
                                                        "Canary confirmation", "Use cases", "Proxy exports", "Provenance"]
            assert detail["Identification"] == [
                ["Binary path", BINARY_51], ["DLL name", "VERSION.dll"], ["Hijack writable path", WRITABLE],
                ["Legitimate DLL location", "(none \u2014 phantom)"], ["Hijack type", "Phantom"], ["Finding ID", "F-0000"],
                ["SHA-256", "(not computed)"]]
            assert detail["Trigger context"] == [
                ["Trigger type", "Service"], ["Identifier", "SvcHost-Updater"], ["RunAs account", "NT AUTHORITY\\SYSTEM"],
                ["Service start type", "AUTO_START (2)"], ["Task frequency (s)", "-"], ["Survives reboot", "Yes"],
                ["Simulated copy attack", "No"]]
            assert detail["Scoring"] == [
                ["Tier", "Confirmed"], ["Confidence", "88 / 100"], ["Impact score", "8.0 / 10"], ["Final score", "9.3 / 10"],
                ["Manifest covers DLL", "No"], ["Protected process", "No"], ["WinVerifyTrust signed", "No"],
                ["LoadLib analysis", "High"]]
            assert sorted(detail["Filter pipeline"]) == sorted(FILTER_ITEMS), "the marks of the filter results"
            assert detail["Canary confirmation"] == [
                ["Result", "Confirmed"], ["Confirmed privilege", "SYSTEM"], ["Confirmed integrity", "-"],
                ["SeDebug privilege", "No"], ["App still functional", "Yes"]]
            assert detail["Use cases"] == ["Persistence as SYSTEM"]
            assert detail["Proxy exports"] == ["GetFileVersionInfoW", "VerQueryValueW"]
            assert detail["Provenance"] == [["Discovery source", "service-scan"], ["Discovered at", "2026-05-18 03:12:44Z"],
                                            ["Knowledge base", KB_LINK]]
            screenshot(window, "dll-detail")

            page_address = window.execute("return location.href;")
            window.click("#dll-detail-body a")
            harness.wait_until(lambda: opened_links(space) == [KB_LINK], message="the knowledge-base link was not opened")
            assert window.execute("return location.href;") == page_address, "the page stays where it is"

            window.click("#dll-table-body tr:nth-child(2) td:nth-child(2)")
            window.wait_for(lambda: "Score: 7.4/10" in text_of(window, "dll-detail-title"), message="second detail")
            detail = dict(detail_sections(window))
            assert detail["Trigger context"][3] == ["Service start type", "7"]
            assert detail["Canary confirmation"][0] == ["Result", "NotTested"]
            assert detail["Canary confirmation"][3] == ["SeDebug privilege", "-"]
            assert detail["Filter pipeline"] == ["No filter results recorded"]
            assert detail["Provenance"][2] == ["Knowledge base", "KB-12345"]
            assert window.execute("return document.querySelectorAll('#dll-detail-body a').length;") == 0, \
                "a reference that is no web address stays text"
            assert "Use cases" not in detail and "Notes" not in detail

            window.click("#dll-detail .detail-panel-header button")
            assert hidden(window, "dll-detail")


def test_dll_detail_lists_the_filter_results_in_the_answer_order():
    with workspace() as space:
        space.make_agent()
        os.makedirs(space.data("dllhijack"))
        with open(space.data("dllhijack", "scan-20260518-030000.json"), "w") as f:
            json.dump(REPORT, f)
        with console(space) as window:
            show_dll_view(window)
            wait_text(window, "dll-info", "Showing 1 to 10 of 13 findings")
            window.click("#dll-table-body tr:nth-child(1) td:nth-child(2)")
            window.wait_for(lambda: not hidden(window, "dll-detail"), message="the detail did not open")
            assert dict(detail_sections(window))["Filter pipeline"] == FILTER_ITEMS
