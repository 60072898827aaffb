"""Every Python example of README.md runs as written.

Each example is a whole program, run in a process of its own (the collection store belongs to the process) from a
scratch folder beside a `shared` folder that leads to the networks and photographs, as the README's paths expect.
A block whose fence says `python background` is a process that waits for the next block: it runs until that block
has ended and must then end well by itself. Examples that use PostgreSQL read its connection string from
FACES_DATABASE, which is the test server's.
"""
import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import DATA_DIR, MODELS_DIR, ROOT, postgres_server

TIMEOUT = 180
FENCE = re.compile(r"^```python([^\n]*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def readme_programs():
    """The README's Python examples as (name, [(code, background)]) runs: a background block joins the next one."""
    text = (ROOT / "README.md").read_text()
    programs, waiting = [], []
    for match in FENCE.finditer(text):
        heading = re.findall(r"^#+ (.*)$", text[:match.start()], re.MULTILINE)[-1]
        background = "background" in match.group(1).split()
        waiting.append((match.group(2), background))
        if not background:
            programs.append((heading, waiting))
            waiting = []
    assert not waiting, "a background example of README.md has no example after it"
    return programs


PROGRAMS = readme_programs()


def test_readme_has_the_examples_of_every_step():
    assert len(PROGRAMS) >= 6, [name for name, _ in PROGRAMS]


@pytest.mark.parametrize("blocks", [blocks for _, blocks in PROGRAMS], ids=[name for name, _ in PROGRAMS])
def test_readme_example_runs(blocks, tmp_path):
    env = dict(os.environ)
    # The examples run elsewhere: a relative module path (PYTHONPATH=build/lib) must still lead to the module.
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p)
    if any("FACES_DATABASE" in code for code, _ in blocks):
        env["FACES_DATABASE"] = postgres_server()
    shared = tmp_path / "shared"
    shared.mkdir()
    (shared / "models").symlink_to(MODELS_DIR)
    (shared / "data").symlink_to(DATA_DIR)
    work = tmp_path / "work"
    work.mkdir()

    def start(index, code):
        script = tmp_path / f"example_{index}.py"
        script.write_text(code)
        return subprocess.Popen([sys.executable, str(script)], cwd=work, env=env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    waiting = []
    try:
        for index, (code, background) in enumerate(blocks):
            process = start(index, code)
            if background:
                # Its first line says it is ready for the next example.
                first = process.stdout.readline()
                assert first and process.poll() is None, first + process.stdout.read()
                waiting.append((process, first))
                continue
            output, _ = process.communicate(timeout=TIMEOUT)
            assert process.returncode == 0, output
            for other, first in waiting:
                rest, _ = other.communicate(timeout=TIMEOUT)
                assert other.returncode == 0, first + rest
            waiting = []
    finally:
        for process, _ in waiting:
            if process.poll() is None:
                process.kill()
                process.wait()
