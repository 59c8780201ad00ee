"""quvo: client library for a futures broker's electronic services."""

__version__ = "1.0.0"
