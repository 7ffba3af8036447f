from typing import Any

def cell_less(a: Any) -> Any: ...
def smooth(
    dem: Any, window: int, mask: Any, mask_code: int, nodata: Any, rounding: str, threads: int
) -> Any: ...
def smooth_lines(
    pieces: list[Any],
    window: int,
    mask: Any,
    mask_code: int,
    nodata: Any,
    rounding: str,
    threads: int,
    lines: int,
    first: int,
    end: int,
    held_first: int,
) -> Any: ...
