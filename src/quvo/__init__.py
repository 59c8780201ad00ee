"""quvo: client library for a futures broker's electronic services."""

__version__ = "1.0.0"


def __getattr__(name):
    # `from quvo import Quvo` loads the facade, and with it every module of
    # the system, on first use only: importing any one module of the package
    # (which runs this file first) stays cheap.
    if name == "Quvo":
        from quvo.quvo import Quvo

        return Quvo
    raise AttributeError(f"module 'quvo' has no attribute '{name}'")
