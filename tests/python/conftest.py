import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODELS_DIR = pathlib.Path(os.environ.get("QV_MODELS_DIR", ROOT.parent / "shared" / "models"))
DATA_DIR = pathlib.Path(os.environ.get("QV_DATA_DIR", ROOT.parent / "shared" / "data"))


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
