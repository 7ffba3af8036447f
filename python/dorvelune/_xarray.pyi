from typing import Any, Callable

def smooth(
    dem: Any,
    window: int,
    mask: Any,
    mask_code: int,
    nodata: Any,
    rounding: str,
    threads: int,
    cells: Callable[..., Any],
) -> Any: ...
def nodata_of(dem: Any) -> Any: ...
