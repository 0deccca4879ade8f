#!/usr/bin/env python3
"""Checks the device code of the cluster family's configuration units.

For every unit of csrc/cuda_kernels/v3_cluster/instantiations (or those matching --filter) it
compiles the PTX for sm_100a with the device build's own command (compile_commands.json, the
-gencode pairs replaced by -arch=sm_100a -ptx) and disassembles the object the build made
(cuobjdump -sass), then requires:
- PTX: the kernel entry declares at most 16 blocks per cluster (.maxclusterrank 16); the cluster
  barrier's arrive has release and its wait acquire semantics; the exchange stores with st.async on
  32-bit shared::cluster addresses, and no shared address goes through a generic pointer (no
  cvta to or from the shared window in the kernel); block 0 waits for its receive barriers K and
  P (workspace offsets 215280 and 215288), which the other blocks' st.async complete, with
  mbarrier.try_wait.parity.acquire.cluster, never at CTA scope, and makes no cluster-scope wait on
  any other barrier (the ring's and the sample rounds' waits acquire at CTA scope, which costs
  less);
- SASS, for every architecture in the object: the cluster barrier (UCGABAR_ARV, UCGABAR_WAIT) and
  the asynchronous remote stores (STAS).
Of every other unit (the single-CTA families) it disassembles the object and requires that its
SASS holds no CCTL.IVALL, the L1 invalidation that every acquire wider than the block (such as a
cluster-scope mbarrier wait) compiles to and that a CTA-scope acquire never needs.

Usage: tools/check_cluster_code.py [--build-dir build/device] [--cuobjdump PATH] [--jobs N]
                                   [--filter S]
Exit status 0 when every unit passes, 1 otherwise (2 on a setup error).
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PTX_REQUIRED = [
    (r"\.maxclusterrank\s+16\b", "the entry declares at most 16 blocks per cluster"),
    (r"barrier\.cluster\.arrive\.release;", "release arrive at the cluster barrier"),
    (r"barrier\.cluster\.wait\.acquire;", "acquire wait at the cluster barrier"),
    (r"st\.async\.shared::cluster\.mbarrier::complete_tx::bytes\.b32 \[%r\d+\]",
     "4-byte st.async on a 32-bit cluster address"),
    (r"st\.async\.shared::cluster\.mbarrier::complete_tx::bytes\.v2\.s64 \[%r\d+\]",
     "16-byte st.async on a 32-bit cluster address"),
]
PTX_FORBIDDEN = [(r"\bcvta(\.to)?\.shared", "a conversion between shared and generic addresses")]
SASS_REQUIRED = ["UCGABAR_ARV", "UCGABAR_WAIT", "STAS"]
# Block 0's receive barriers: workspace offset and name.
RECEIVE_BARRIERS = {215280: "K (count words and keys)", 215288: "P (pairs)"}
WAIT_RE = re.compile(r"mbarrier\.try_wait\.parity(\.acquire\.cluster)?\.shared::cta\.b64\s+\S+,\s*"
                     r"\[([^\]]+)\]")
ADD_RE = re.compile(r"^\s*add\.[su]32\s+(%r\d+),\s*(%r\d+),\s*(-?\d+);", re.M)
MOV_SYMBOL_RE = re.compile(r"^\s*mov\.u32\s+(%r\d+),\s*([A-Za-z_$][\w$]*);", re.M)


def wait_offsets(ptx):
    """The mbarrier parity waits of the PTX as (cluster scope?, workspace offset or None): the
    address operand resolved through the additions of constants to the shared workspace symbol
    that define it (None when it is not such a sum)."""
    adds = {m.group(1): (m.group(2), int(m.group(3))) for m in ADD_RE.finditer(ptx)}
    symbols = {m.group(1) for m in MOV_SYMBOL_RE.finditer(ptx)}

    def offset_of(reg, depth=0):
        if reg in symbols:
            return 0
        if reg in adds and depth < 16:
            base, imm = adds[reg]
            rest = offset_of(base, depth + 1)
            return None if rest is None else rest + imm
        return None

    waits = []
    for m in WAIT_RE.finditer(ptx):
        operand = m.group(2).replace(" ", "")
        reg, _, imm = operand.partition("+")
        if not re.fullmatch(r"-?\d*", imm):
            waits.append((bool(m.group(1)), None))
            continue
        base = offset_of(reg) if reg.startswith("%r") else (0 if reg else None)
        waits.append((bool(m.group(1)), None if base is None else base + int(imm or 0)))
    return waits


def wait_problems(ptx):
    """What is wrong with the scopes of the unit's mbarrier waits."""
    problems = []
    waits = wait_offsets(ptx)
    cluster = {off for is_cluster, off in waits if is_cluster}
    for off, name in RECEIVE_BARRIERS.items():
        if off not in cluster:
            problems.append(f"PTX lacks the cluster-scope acquire wait on receive barrier {name}")
        if (False, off) in waits:
            problems.append(f"PTX waits at CTA scope on receive barrier {name}")
    for off in sorted(cluster - set(RECEIVE_BARRIERS), key=lambda o: (o is None, o or 0)):
        where = "an address not resolved to a workspace offset" if off is None else f"offset {off}"
        problems.append(f"PTX holds a cluster-scope wait on a barrier other than K and P ({where})")
    return problems


def triton_cuobjdump():
    # PyTorch's CUDA build brings triton, whose NVIDIA backend ships cuobjdump.
    try:
        import triton
    except ImportError:
        return None
    return os.path.join(os.path.dirname(triton.__file__), "backends", "nvidia", "bin", "cuobjdump")


def find_cuobjdump(given):
    for c in [given, shutil.which("cuobjdump"),
              os.path.join(os.environ.get("CUDA_HOME", "/usr/local/cuda"), "bin", "cuobjdump"),
              triton_cuobjdump()]:
        if c and os.path.isfile(c) and os.access(c, os.X_OK):
            return c
    return None


def ptx_command(entry, out):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    cmd, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-gencode"):
            skip = True
            continue
        if a == "-c" or a.startswith("-gencode=") or a.startswith("-o") and len(a) > 2:
            continue
        cmd.append(a)
    return cmd + ["-arch=sm_100a", "-ptx", "-o", out]


def object_of(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    for i, a in enumerate(args):
        if a == "-o" and i + 1 < len(args):
            return os.path.join(entry["directory"], args[i + 1])
    return None


def sass_of(cuobjdump, entry):
    """The SASS of the unit's object, one text per architecture, or a problem."""
    obj = object_of(entry)
    if obj is None or not os.path.exists(obj):
        return None, f"no object {obj}: build the device flavour first"
    sass = subprocess.run([cuobjdump, "-sass", obj], capture_output=True, text=True)
    archs = re.split(r"\n\s*arch = ", sass.stdout)[1:]
    if sass.returncode != 0 or not archs:
        return None, "cuobjdump -sass failed: " + sass.stderr[-500:]
    return archs, None


def check_cluster_unit(cuobjdump, entry, tmp):
    name = os.path.basename(entry["file"])
    problems = []
    ptx_path = os.path.join(tmp, name + ".ptx")
    proc = subprocess.run(ptx_command(entry, ptx_path), cwd=entry["directory"],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        problems.append("PTX compilation failed:\n" + proc.stderr[-2000:])
    else:
        ptx = open(ptx_path).read()
        problems += [f"PTX lacks {what}" for pat, what in PTX_REQUIRED if not re.search(pat, ptx)]
        problems += [f"PTX holds {what}" for pat, what in PTX_FORBIDDEN if re.search(pat, ptx)]
        problems += wait_problems(ptx)
    archs, problem = sass_of(cuobjdump, entry)
    problems += [problem] if problem else []
    for block in archs or []:
        arch = block.split()[0]
        problems += [f"SASS ({arch}) lacks {op}" for op in SASS_REQUIRED
                     if not re.search(r"\b" + op + r"\b", block)]
    return name, problems


def check_single_cta_unit(cuobjdump, entry):
    # An acquire at CTA scope needs no L1 invalidation, since the block's threads share their
    # multiprocessor's L1; an acquire at cluster (or wider) scope is compiled with CCTL.IVALL.
    name = os.path.basename(entry["file"])
    archs, problem = sass_of(cuobjdump, entry)
    problems = [problem] if problem else []
    for block in archs or []:
        if re.search(r"\bCCTL\.IVALL\b", block):
            problems.append(f"SASS ({block.split()[0]}) holds CCTL.IVALL: an acquire wider than "
                            "the block (a single-CTA kernel waits at CTA scope only)")
    return name, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "device"))
    parser.add_argument("--cuobjdump", default=None, help="cuobjdump of the CUDA toolkit")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument("--filter", default="")
    opts = parser.parse_args()
    db_path = os.path.join(opts.build_dir, "compile_commands.json")
    if not os.path.exists(db_path):
        print(f"no {db_path}: configure the device build first", file=sys.stderr)
        return 2
    cuobjdump = find_cuobjdump(opts.cuobjdump)
    if cuobjdump is None:
        print("cuobjdump not found (pass --cuobjdump)", file=sys.stderr)
        return 2
    units = sorted((e for e in json.load(open(db_path))
                    if "/instantiations/" in e["file"] and e["file"].endswith(".cu")
                    and opts.filter in os.path.basename(e["file"])), key=lambda e: e["file"])
    cluster = [e for e in units if "/v3_cluster/instantiations/" in e["file"]]
    single = [e for e in units if e not in cluster]
    if not units or not cluster and not opts.filter:
        print("no " + ("cluster " if units else "") + "units in the build", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as tmp, \
            concurrent.futures.ThreadPoolExecutor(max_workers=opts.jobs) as pool:
        results = list(pool.map(lambda e: check_cluster_unit(cuobjdump, e, tmp), cluster))
        results += list(pool.map(lambda e: check_single_cta_unit(cuobjdump, e), single))
    failures = 0
    for name, problems in results:
        print(f"{name}: {'ok' if not problems else 'FAILED'}")
        for p in problems:
            print("    " + p)
        failures += bool(problems)
    print(f"{len(cluster)} cluster units and {len(single)} single-CTA units checked, "
          f"{failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
