import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODELS_DIR = pathlib.Path(os.environ.get("QV_MODELS_DIR", ROOT.parent / "shared" / "models"))
DATA_DIR = pathlib.Path(os.environ.get("QV_DATA_DIR", ROOT.parent / "shared" / "data"))
SCENARIO_TIMEOUT = 120
# A sanitizer's runtime preloaded into the interpreter (the checking suites): its memory, files and threads are
# its own, and some measures say nothing then.
# (GCC's address checker is libasan, clang's libclang_rt.asan-<machine>)
_PRELOADED = os.environ.get("LD_PRELOAD", "")
UNDER_ASAN = "libasan" in _PRELOADED or "libclang_rt.asan" in _PRELOADED
UNDER_SANITIZER = UNDER_ASAN or "libtsan" in _PRELOADED


@pytest.fixture(scope="session")
def models_dir():
    return MODELS_DIR


@pytest.fixture(scope="session")
def data_dir():
    return DATA_DIR


@pytest.fixture(scope="session")
def sdk():
    """An SDK of the shared networks with the memory-only store, shared by the session; it logs at the default
    level (info)."""
    saved = os.environ.pop("QV_LOG_LEVEL", None)
    try:
        return make_sdk()
    finally:
        if saved is not None:
            os.environ["QV_LOG_LEVEL"] = saved


def postgres_server():
    """The PostgreSQL test server's connection string (QV_TEST_PG); without one the test fails when
    QV_REQUIRE_PG=1 (CI) and is skipped elsewhere."""
    server = os.environ.get("QV_TEST_PG")
    if not server:
        if os.environ.get("QV_REQUIRE_PG") == "1":
            pytest.fail("QV_TEST_PG is not set")
        pytest.skip("QV_TEST_PG is not set: no PostgreSQL server to test against")
    return server


@pytest.fixture
def postgres():
    return postgres_server()


def make_sdk(dbms=None, model=None, key="", compression=False, models_path=None):
    """An SDK of the shared networks (or those in `models_path`) with the store `dbms` (memory only unless given),
    the recognition model `model` (the default unless given), vector compression, and encryption under `key`."""
    import qvsdk

    options = qvsdk.ConfigurationOptions()
    options.models_path = str(models_path if models_path is not None else MODELS_DIR / "sdk")
    options.dbms = qvsdk.NONE if dbms is None else dbms
    if model is not None:
        options.fr_model = model
    options.fr_vector_compression = compression
    options.encrypt_database.enable_encryption = bool(key)
    options.encrypt_database.key = key
    return qvsdk.SDK(options)


@pytest.fixture(scope="module")
def prints_file(tmp_path_factory):
    """A JSON file of the light model's faceprint of each photograph of identity_pairs, by name: the records that
    scenario processes enrol without running the networks again."""
    import json

    import qvsdk

    sdk = make_sdk(qvsdk.NONE, qvsdk.LITE)
    prints = {}
    for path in sorted((DATA_DIR / "identity_pairs").glob("person_*")):
        code, faceprint, found = sdk.get_largest_face_feature_vector(load(sdk, path))
        assert (code, found) == (qvsdk.NO_ERROR, True), path
        prints[path.stem] = qvsdk.SDK.faceprint_to_json(faceprint)
    file = tmp_path_factory.mktemp("faceprints") / "lite.json"
    file.write_text(json.dumps(prints))
    return file


def load(sdk, path):
    """The photograph at `path` as `sdk` prepares it; fails the test when it cannot."""
    import qvsdk

    code, image = sdk.preprocess_image(str(path))
    assert code == qvsdk.NO_ERROR, path
    return image


def point(x, y):
    import qvsdk

    p = qvsdk.Point()
    p.x, p.y = x, y
    return p


def scenario_command(script, name, *args):
    """The command that runs scenario `name` of the test file `script` (its __file__) in a process of its own, for
    state the module keeps per process (the matcher, its store and collection): the file's main block calls its
    function scenario_<name> with the arguments as texts."""
    return [sys.executable, str(pathlib.Path(script).resolve()), name, *map(str, args)]


def run_scenario(script, name, *args, env=None):
    """Runs the scenario to its end and returns its standard output; fails the test, with both outputs, when it
    does not exit with 0. `env` adds to (or replaces in) the test process's environment."""
    result = subprocess.run(scenario_command(script, name, *args), capture_output=True, text=True,
                            timeout=SCENARIO_TIMEOUT, env={**os.environ, **(env or {})})
    assert result.returncode == 0, f"scenario {name} failed:\n{result.stdout}\n{result.stderr}"
    return result.stdout
