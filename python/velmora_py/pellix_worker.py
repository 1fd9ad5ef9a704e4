"""Worker dispatcher: the engine starts this script with the worker command first.

    python3 pellix_worker.py <command> [arguments...]

Each command either runs its worker module or, for commands of the legacy Python pipeline
that this build no longer ships, exits with status 2 and says which native command to use.
"""
import os
import sys
from pathlib import Path

# Installed trees may be read-only; keep them free of bytecode caches.
sys.dont_write_bytecode = True

if __package__ in (None, ""):
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

EXIT_USAGE = 2
EXIT_MISSING_MODULES = 3

# command -> (module, needs numpy and OpenCV)
WORKERS = {
    "detect-shots-pyscenedetect": ("velmora_py.shot_detect", True),
    "person-probe": ("velmora_py.person_probe", True),
}

# Legacy commands and what replaces them in the native engine.
LEGACY = {
    "process": "velmora process",
    "transcribe": "velmora transcribe",
    "generate": "velmora generate",
    "name-characters": "velmora name-characters",
    "ui": "the VelmoraApp desktop application",
    "compare-transcribe-chunk": "velmora transcribe",
    "annotate": "velmora annotate",
    "script": "velmora script",
    "refine": "velmora refine",
    "episodes": "velmora episodes",
    "identity-fusion": "velmora identity-fusion",
    "backfill-speakers": "velmora backfill-speakers",
    "refine-unresolved": "velmora refine-unresolved",
    "apply-unresolved-review": "velmora apply-unresolved-review",
    "ab-test-layer1": "velmora ab-test-layer1",
    "compare-transcribe": "velmora transcribe",
    "usage": "velmora usage",
    "cleanup": "velmora cleanup",
}

# Debian's interpreter, which sees python3-numpy and python3-opencv.
SYSTEM_PYTHON = "/usr/bin/python3"
REEXEC_MARK = "VELMORA_WORKER_REEXEC"


def _has_media_modules():
    try:
        import cv2  # noqa: F401
        import numpy  # noqa: F401
    except ImportError:
        return False
    return True


def _ensure_media_modules(argv):
    """Returns when numpy and OpenCV import; otherwise re-runs under the system interpreter once
    (the first python3 on PATH may be one that cannot see them) or exits with a clear message."""
    if _has_media_modules():
        return
    here = os.path.realpath(sys.executable or "")
    if (not os.environ.get(REEXEC_MARK) and os.path.isfile(SYSTEM_PYTHON)
            and os.path.realpath(SYSTEM_PYTHON) != here):
        os.environ[REEXEC_MARK] = "1"
        sys.stdout.flush()
        sys.stderr.flush()
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, os.path.abspath(__file__), *argv])
    sys.stderr.write(
        f"velmora worker: '{argv[0]}' needs numpy and OpenCV, which {sys.executable} cannot import; "
        "install python3-numpy and python3-opencv or set VELMORA_PYTHON_BIN to an interpreter that has them\n")
    sys.exit(EXIT_MISSING_MODULES)


def main(argv):
    if not argv or not argv[0].strip():
        sys.stderr.write("velmora worker: no command given\n")
        return EXIT_USAGE
    command = argv[0].strip()
    if command in LEGACY:
        sys.stderr.write(
            f"velmora worker: '{command}' belongs to the legacy Python pipeline, which this build does "
            f"not ship; use {LEGACY[command]} instead\n")
        return EXIT_USAGE
    if command not in WORKERS:
        sys.stderr.write(f"velmora worker: unknown command '{command}'\n")
        return EXIT_USAGE
    module_name, needs_media = WORKERS[command]
    if needs_media:
        _ensure_media_modules(argv)
    import importlib
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as err:
        if err.name != module_name:
            raise
        sys.stderr.write(f"velmora worker: '{command}' is not installed in this build ({module_name})\n")
        return EXIT_USAGE
    return module.main(argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
