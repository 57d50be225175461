# Types of the package vardel: its functions, and the classes of its compiled core.
import os
from typing import Callable, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._core import (
    MAX_CROSSFADE as MAX_CROSSFADE,
    SILENCE_PERCENT as SILENCE_PERCENT,
    SILENCE_RUN as SILENCE_RUN,
    Silence as Silence,
    check_method_options as check_method_options,
    dither_noise as dither_noise,
    method_options_tag as method_options_tag,
    method_options_text as method_options_text,
    WINDOW_HOP as WINDOW_HOP,
    WINDOW_LENGTH as WINDOW_LENGTH,
    Choice as Choice,
    Decomposition as Decomposition,
    MeanPeriod as MeanPeriod,
    StreamInfo as StreamInfo,
    SweepRow as SweepRow,
    __version__ as __version__,
    average_text as average_text,
    parse_num_imf_list as parse_num_imf_list,
    parse_threshold_list as parse_threshold_list,
    threshold_text as threshold_text,
)

Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

class SaturationWarning(UserWarning): ...
class ShortFileWarning(UserWarning): ...
class SilenceWarning(UserWarning): ...

def exact_silence(samples: npt.ArrayLike) -> List[Silence]: ...

def read(path: Path) -> Tuple[npt.NDArray[np.float64], StreamInfo]: ...
def write(
    path: Path,
    samples: npt.ArrayLike,
    info: Optional[StreamInfo] = ...,
    *,
    samplerate: Optional[int] = ...,
    format: Optional[str] = ...,
    encoding: Optional[str] = ...,
) -> int: ...
def write_dump(path: Path, samples: npt.ArrayLike) -> None: ...
def check_samples(samples: npt.ArrayLike, info: StreamInfo) -> None: ...
def process(
    samples: npt.ArrayLike,
    num_imf: int,
    threshold: float,
    *,
    threads: Optional[int] = ...,
    dither: float = ...,
    seed: int = ...,
    crossfade: int = ...,
    keep_residue: bool = ...,
) -> Tuple[npt.NDArray[np.float64], List[Choice]]: ...
def decompose(
    signal: npt.ArrayLike,
    num_imf: int,
    *,
    threads: Optional[int] = ...,
    dither: float = ...,
    seed: int = ...,
    channel: int = ...,
) -> Decomposition: ...
def choose(
    decomposition: Decomposition,
    threshold: float,
    num_imf: Optional[int] = ...,
    *,
    threads: Optional[int] = ...,
    crossfade: int = ...,
    keep_residue: bool = ...,
) -> Choice: ...
def rebuild(
    decomposition: Decomposition,
    cut_imf: npt.ArrayLike,
    num_imf: Optional[int] = ...,
    *,
    crossfade: int = ...,
    keep_residue: bool = ...,
) -> npt.NDArray[np.float64]: ...
def higuchi(window: npt.ArrayLike) -> float: ...
def hurst_emd(decomposition: Decomposition, first: int, last: int) -> float: ...
def mean_period(row: npt.ArrayLike, samplerate: Optional[float] = ...) -> MeanPeriod: ...
def window_count(samples: int) -> int: ...
def count_saturated(samples: npt.ArrayLike, info: StreamInfo) -> int: ...
def grid_file_name(
    num_imf: int,
    threshold: float,
    input_path: Path,
    info: Optional[StreamInfo] = ...,
    *,
    dither: float = ...,
    seed: int = ...,
    crossfade: int = ...,
    keep_residue: bool = ...,
) -> str: ...
def sweep(
    path: Path,
    points: Sequence[Tuple[int, float]],
    *,
    write: Optional[
        Callable[[str, npt.NDArray[np.float64], StreamInfo, list[SweepRow]], None]
    ] = ...,
    threads: Optional[int] = ...,
    dither: float = ...,
    seed: int = ...,
    crossfade: int = ...,
    keep_residue: bool = ...,
) -> list[SweepRow]: ...
def format_of(
    container: str, encoding: Optional[str] = ..., samplerate: int = ..., channels: int = ...
) -> int: ...
