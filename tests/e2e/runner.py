"""Runs every test_* function of the given test files and prints a closing "N passed, N failed" line."""

import importlib.util
import os
import sys
import time
import traceback


def main(paths):
    passed = failed = 0
    for path in paths:
        name = os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
        except Exception:
            failed += 1
            print(f"FAIL {name} (import)\n{traceback.format_exc()}", flush=True)
            continue
        tests = [getattr(module, t) for t in dir(module) if t.startswith("test_") and callable(getattr(module, t))]
        tests.sort(key=lambda f: f.__code__.co_firstlineno)
        for test in tests:
            started = time.time()
            try:
                test()
                passed += 1
                print(f"PASS {name}.{test.__name__} ({time.time() - started:.1f} s)", flush=True)
            except Exception:
                failed += 1
                print(f"FAIL {name}.{test.__name__}\n{traceback.format_exc()}", flush=True)
    print(f"{passed} passed, {failed} failed", flush=True)
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
