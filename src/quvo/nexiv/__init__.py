"""Certificates and signing: the crypto facade Nexiv over the core Ulmeric."""

from quvo.nexiv.nexiv import Nexiv

__all__ = ["Nexiv"]
