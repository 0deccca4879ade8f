"""The cluster code check on small PTX fragments: the scope of every mbarrier wait, resolved to the
workspace offset of its barrier, against what block 0's receive barriers K and P need."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tools"))
import check_cluster_code  # noqa: E402

CTA = "mbarrier.try_wait.parity.shared::cta.b64 complete, [{}], %r9, %r10;"
CLUSTER = "mbarrier.try_wait.parity.acquire.cluster.shared::cta.b64 complete, [{}], %r9, %r10;"


def ptx(*waits):
    """The workspace symbol in %r1, K at %r2 and P at %r3 (P through a second addition), a ring
    barrier at %r5 (a computed offset), then the waits."""
    head = """\
	mov.u32 	%r1, _ZN24topk_select_bf16_cluster16qp_dynamic_smem_E;
	add.s32 	%r2, %r1, 215280;
	add.s32 	%r4, %r1, 215000;
	add.s32 	%r3, %r4, 288;
	add.s32 	%r5, %r1, %r6;
"""
    return head + "\n".join(waits) + "\n"


@pytest.mark.parametrize("waits,problems", [
    # Both receive barriers waited at cluster scope (the first try and the retry), the ring at CTA
    # scope.
    ([CLUSTER.format("%r2"), CLUSTER.format("%r2"), CLUSTER.format("%r3"), CTA.format("%r5")], []),
    # The address as symbol plus constant.
    ([CLUSTER.format("%r1+215280"), CLUSTER.format("%r4+288")], []),
    # P at CTA scope.
    ([CLUSTER.format("%r2"), CTA.format("%r3")],
     ["PTX lacks the cluster-scope acquire wait on receive barrier P (pairs)",
      "PTX waits at CTA scope on receive barrier P (pairs)"]),
    # The first try of K at cluster scope, its retry at CTA scope.
    ([CLUSTER.format("%r2"), CTA.format("%r2"), CLUSTER.format("%r3")],
     ["PTX waits at CTA scope on receive barrier K (count words and keys)"]),
    # Every wait at cluster scope, the ring's too.
    ([CLUSTER.format("%r2"), CLUSTER.format("%r3"), CLUSTER.format("%r5")],
     ["PTX holds a cluster-scope wait on a barrier other than K and P (an address not resolved "
      "to a workspace offset)"]),
    ([CLUSTER.format("%r2"), CLUSTER.format("%r3"), CLUSTER.format("%r1+64")],
     ["PTX holds a cluster-scope wait on a barrier other than K and P (offset 64)"]),
])
def test_wait_scopes(waits, problems):
    assert check_cluster_code.wait_problems(ptx(*waits)) == problems
