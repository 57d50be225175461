"""The two summary.csv layouts, each pinned by its header line as written,
and each header as the documents state it: vardel-batch's in docs/batch.md,
vardel-sweep's in its manual page (the C++ suite pins the one it writes)."""

from pathlib import Path

from vardel.batch.summary import write_summary

ROOT = Path(__file__).resolve().parents[2]

BATCH_HEADER = ("input,channel,samples,num_imf,threshold,windows,hits,average_cut_imf,saturated,"
                "iterations,seconds,output,status,options,warnings,kind")
SWEEP_HEADER = ("num_imf,threshold,channel,windows,hits,average_cut_imf,saturated,file,"
                "dither,seed,crossfade,residue")


def test_batch_writes_its_header_first(tmp_path):
    row = {"input": "a.wav", "channel": 1, "num_imf": 6, "threshold": "0.5", "status": "ok",
           "not a column": "left out"}
    path = write_summary(tmp_path, [row])
    lines = path.read_text(encoding="utf-8").splitlines()
    assert lines[0] == BATCH_HEADER
    assert lines[1] == "a.wav,1,,6,0.5,,,,,,,,ok,,,"


def test_the_documents_state_each_header():
    batch_doc = (ROOT / "docs" / "batch.md").read_text(encoding="utf-8")
    assert f"\n    {BATCH_HEADER}\n" in batch_doc
    # Beside it, the sweep's, for the comparison of the two.
    assert f"\n    {SWEEP_HEADER}\n" in batch_doc
    manual = (ROOT / "man" / "vardel-sweep.1").read_text(encoding="utf-8")
    assert f"\n.B {SWEEP_HEADER}\n" in manual
