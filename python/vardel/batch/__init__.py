"""vardel-batch: Vardel over a whole corpus, on Dask's distributed scheduler.

One task per input file: the task reads the file, decomposes each channel once
with the largest number of IMFs asked for, and writes the rebuilt signal of
every (num_imf, threshold) combination into a folder of its own under the
output folder, each file equal to what ``Vardel FILE out K T`` writes. The
batch ends with ``summary.csv``, one row per file, combination and channel.

Without ``--scheduler`` the batch starts a local cluster of single-threaded
worker processes and closes it at the end; with it, it connects to a running
scheduler, so the same command spreads a corpus over many machines. Every
folder keeps a ``manifest.json`` of what is complete, so rerunning the same
command skips the finished combinations. ``vardel-batch --help`` lists the
options; ``man vardel-batch`` has the whole story.

The package, one concern a module:

- ``command_line``: the options, their checks and the settings they make;
- ``grid``: the (num_imf, threshold) pairs, named by the library's rules;
- ``paths``: inputs as the kernel opens them, and a file's identity;
- ``plan``: each input's folder and what is left to do;
- ``manifest``: what an earlier batch completed in a folder;
- ``task``: one input on a worker, its outputs staged and moved into place;
- ``gather``: the results as they arrive, checked, recorded and let go; a
  host's fault run again elsewhere;
- ``summary``: summary.csv;
- ``progress``: the progress bar on a terminal;
- ``cluster``: the local cluster, the workers checked, the heartbeat, what
  was lost, closing what was started;
- ``lock``: one batch at a time in an output folder;
- ``run``: the batch from start to end, and the signals that end it.
"""

from .command_line import PROGRAM, Settings, UsageError, build_parser, parse_arguments
from .grid import Combination, average_text, threshold_text
from .manifest import MANIFEST_FORMAT, MANIFEST_NAME
from .plan import FileJob, folder_names, plan
from .progress import ProgressBar
from .run import main, run_batch
from .summary import SUMMARY_COLUMNS, SUMMARY_NAME, write_summary
from .task import STAGING_NAME, FileResult, process_file

__all__ = [
    "MANIFEST_FORMAT",
    "MANIFEST_NAME",
    "PROGRAM",
    "STAGING_NAME",
    "SUMMARY_COLUMNS",
    "SUMMARY_NAME",
    "Combination",
    "FileJob",
    "FileResult",
    "ProgressBar",
    "Settings",
    "UsageError",
    "average_text",
    "build_parser",
    "folder_names",
    "main",
    "parse_arguments",
    "plan",
    "process_file",
    "run_batch",
    "threshold_text",
    "write_summary",
]
