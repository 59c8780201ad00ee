from typing import Any, Union

class Sign:
    class SignResponse:
        isok: bool
        # The crypto core's result code (an int) when signing failed, else "".
        errorcode: Union[int, str]
        errormsg: str
        sign_data: str
    def __init__(self) -> None: ...
    def get_sign_error_msg(self, code: Any) -> str: ...
    def sign(self, id: str, ori_data: str, cert: str, pincode: str) -> SignResponse: ...
