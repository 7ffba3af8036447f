from typing import Any, Callable

def smooth(
    dem: Any, window: int, mask: Any, mask_code: int, threads: int, cells: Callable[..., Any]
) -> Any: ...
