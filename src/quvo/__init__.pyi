from quvo.quvo import Quvo as Quvo

__version__: str
