"""The SASS cost tool on a small disassembly: regions from source markers, loops, the paths it
counts and the cost per element it derives."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tools"))
import sass_cost  # noqa: E402

SOURCE = """\
// streaming loop head
// sass-cost begin stream-filter
filter
// sass-cost end stream-filter
// sass-cost begin producer
issue
// sass-cost end producer
// sass-cost begin append
append
// sass-cost end append
// sass-cost begin sample-round
histogram
// sass-cost end sample-round
// sass-cost begin sample-select
census
// sass-cost end sample-select
// sass-cost begin warp0
search
// sass-cost end warp0
// sass-cost begin reselect
reselect
// sass-cost end reselect
"""

# Lines: 12 sample round, 15 selection, 18 pivot search (warp 0), 1 loop head, 6 TMA issue,
# 3 filter, 9 append, 21 re-selection. BRA.DIV is never taken by a converged warp; BRA.U takes its
# condition as operand.
SASS = """\
\t.section\t.text.topk_kernel,"ax",@progbits
.text.topk_kernel:
.L_x_0:
\t//## File "{f}", line 12
        /*0000*/                   LDS R0, [R1] ;
        /*0010*/                   ATOMS.POPC.INC.32 RZ, [R0] ;
        /*0020*/               @P0 BRA `(.L_x_0) ;
\t//## File "{f}", line 15
        /*0030*/                   IMAD R3, R3, 0x2, RZ ;
        /*0040*/                   BRA.U UP1, `(.L_x_1) ;
\t//## File "{f}", line 18 inlined at "{f}", line 15
        /*0050*/                   SHFL.DOWN R4, R3, 0x1, 0x1f ;
        /*0060*/                   SHFL.DOWN R4, R3, 0x2, 0x1f ;
.L_x_1:
\t//## File "{f}", line 15
        /*0070*/                   BAR.SYNC.DEFER_BLOCKING 0x0 ;
.L_x_2:
\t//## File "{f}", line 1
        /*0080*/               @P2 BRA `(.L_x_3) ;
\t//## File "{f}", line 6
        /*0090*/                   UTMALDG.3D [UR8], [UR4], desc[UR6] ;
        /*00a0*/                   UTMALDG.3D [UR12], [UR4], desc[UR6] ;
.L_x_3:
\t//## File "{f}", line 3
        /*00b0*/                   HSET2.BF16_V2.BF.GTU.AND R5, R5, R6, PT ;
        /*00c0*/                   IDP.4A.U8.U8 R5, R5, UR9, RZ ;
        /*00d0*/                   BRA.DIV UR4, `(.L_x_7) ;
\t//## File "{f}", line 1
        /*00e0*/              @!P3 BRA `(.L_x_4) ;
.L_x_5:
\t//## File "{f}", line 9
        /*00f0*/                   FLO.U32 R7, R5 ;
        /*0100*/                   STS.64 [R8], R6 ;
        /*0110*/               @P4 BRA `(.L_x_5) ;
.L_x_4:
\t//## File "{f}", line 1
        /*0120*/                   BAR.SYNC.DEFER_BLOCKING 0x0 ;
        /*0130*/               @P5 BRA `(.L_x_6) ;
\t//## File "{f}", line 21
        /*0140*/                   IADD3 R9, PT, PT, R9, 0x1, RZ ;
        /*0150*/                   IADD3 R9, PT, PT, R9, 0x1, RZ ;
        /*0160*/                   IADD3 R9, PT, PT, R9, 0x1, RZ ;
.L_x_6:
\t//## File "{f}", line 1
        /*0170*/               @P6 BRA `(.L_x_2) ;
        /*0180*/                   EXIT ;
.L_x_7:
        /*0190*/                   IADD3 R9, PT, PT, R9, 0x1, RZ ;
        /*01a0*/                   BRA `(.L_x_3) ;
"""


@pytest.fixture
def kernel(tmp_path):
    src = tmp_path / "kernel.cuh"
    src.write_text(SOURCE)
    regions = sass_cost.load_regions([str(tmp_path)])
    funcs = sass_cost.parse_functions(SASS.format(f=os.path.realpath(src)), regions)
    insns, labels = funcs["topk_kernel"]
    return sass_cost.Kernel(insns, labels)


def test_counted_paths(kernel):
    # Loop head 1, filter 3 (the divergent path left out), append test 1, loop tail 2 + 1; the
    # issue 2 more in the producer warps, one append pass 3 more; the re-selection never counted.
    assert kernel.streaming() == {"common": 8, "producer": 2, "append": 3, "blocks": 8}
    # The sample round 3; the selection 3 in every warp, the pivot search 2 more in warp 0.
    assert kernel.sample() == {"round": 3, "select": 3, "select_warp0": 2}


def test_cost_per_element(kernel):
    config = {"num_threads": 256, "b": 4096, "value": "bf16"}
    c = sass_cost.kernel_costs(kernel, config)
    # 8 warps x 8 + 4 producer warps x 2 warp-instructions, 32 issue slots each, 4096 elements.
    assert c["stream_no_pass"] == pytest.approx(32 * (8 * 8 + 4 * 2) / 4096)
    assert c["stream_one_append"] == pytest.approx(32 * (8 * 11 + 4 * 2) / 4096)
    # Four sample rounds of 4096 and the selection in 8 warps, the search in one.
    assert c["sample"] == pytest.approx(32 * ((3 * 4 + 3) * 8 + 2) / 16384)


def test_unbalanced_markers(tmp_path):
    (tmp_path / "bad.cuh").write_text("// sass-cost begin producer\n")
    with pytest.raises(SystemExit, match="left open"):
        sass_cost.load_regions([str(tmp_path)])
