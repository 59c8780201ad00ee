from typing import Any, Union

from quvo import _pybind11_type

class Sign(metaclass=_pybind11_type):
    class SignResponse:
        isok: bool
        # The crypto core's result code (an int) when signing failed, else "".
        errorcode: Union[int, str]
        errormsg: str
        sign_data: str
    def __init__(self) -> None: ...
    def get_sign_error_msg(self, code: Any) -> str: ...
    def sign(self, id: str, ori_data: str, cert: str, pincode: str) -> SignResponse: ...
