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
    """An SDK with the default options, shared by the session; it logs at the default level (info)."""
    import qvsdk

    saved = os.environ.pop("QV_LOG_LEVEL", None)
    try:
        return qvsdk.SDK()
    finally:
        if saved is not None:
            os.environ["QV_LOG_LEVEL"] = saved
