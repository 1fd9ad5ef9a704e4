"""Entry of the retained Python workers in the Python root.

    python3 pellix.py <command> [arguments...]

Finds the engine's python/ folder (VELMORA_ENGINE_ROOT, else the folders above this file) and
hands the command line to velmora_py.pellix_worker.
"""
import os
import sys
from pathlib import Path


def _engine_python_dir():
    candidates = []
    root = os.environ.get("VELMORA_ENGINE_ROOT", "").strip()
    if root:
        candidates.append(Path(root) / "python")
    here = Path(__file__).resolve().parent
    candidates.extend(folder / "python" for folder in (here, *here.parents))
    for candidate in candidates:
        if (candidate / "velmora_py" / "pellix_worker.py").is_file():
            return candidate
    return None


def main():
    python_dir = _engine_python_dir()
    if python_dir is None:
        sys.stderr.write("pellix.py: cannot find the engine's python/velmora_py folder; set VELMORA_ENGINE_ROOT\n")
        return 2
    sys.dont_write_bytecode = True
    sys.path.insert(0, str(python_dir))
    from velmora_py.pellix_worker import main as worker_main
    return worker_main(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
