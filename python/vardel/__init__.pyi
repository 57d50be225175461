# Types of the package vardel: those of its compiled core.
from ._core import (
    WINDOW_HOP as WINDOW_HOP,
    WINDOW_LENGTH as WINDOW_LENGTH,
    Choice as Choice,
    Decomposition as Decomposition,
    StreamInfo as StreamInfo,
    __version__ as __version__,
    check_samples as check_samples,
    choose as choose,
    count_saturated as count_saturated,
    decompose as decompose,
    higuchi as higuchi,
    hurst_emd as hurst_emd,
    read as read,
    window_count as window_count,
    write as write,
    write_dump as write_dump,
)
