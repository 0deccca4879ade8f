#!/usr/bin/env python3
"""Instruction cost of the row scan's hot loops, read from the SASS of the device build.

For every configuration unit of the device build it disassembles the sm_100a code of the object
the build made (cuobjdump -xelf, then nvdisasm with the line tables the build emits), attributes
each instruction to the source regions that the kernel sources mark with

    // sass-cost begin NAME        ...        // sass-cost end NAME

(an instruction is in a region when any frame of its inlining chain lies between the two lines),
finds the loops and counts the instructions one warp executes:

- the streaming round: the innermost loop that holds the `stream-filter` region, on its longest
  path from the loop head back to it. Blocks of the `reselect` and `fallback` regions (the
  re-selection, the prefix of a round in which a lane keeps several elements) are left out;
  `producer` blocks (the TMA issue) are run by the four producer warps only, and `append` blocks
  (one pass of the candidate append loop) only on the path with one append per warp.
- the sample phase: the loop that holds the `sample-round` region (its longest pass times the
  sample rounds of a full sample) plus the longest path through the `sample-select` region (the
  first selection; a loop inside it counts one pass). `warp0` blocks (the pivot search) are run
  by warp 0 only. `tail-fill` blocks (the mending of a row's partial last segment)
  are left out.

Cost per element = 32 lanes x the warp-instructions of all warps of the block per round / the
elements of the round: the issue slots a multiprocessor spends per element. It fails when a
kernel's streaming round on the path where nothing passes exceeds the budget of its value type:
9.4 thread-instructions per bfloat16 element, 18.8 per float element (the B200's memory bandwidth
at 148 multiprocessors and 1.9 GHz, and 128 thread-instructions per clock).

Usage: tools/sass_cost.py [--build-dir build/device] [--jobs N] [--filter S] [--json FILE]
Exit status 0 when every streaming round keeps its budget, 1 otherwise (2 on a setup error).
"""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MANIFEST = os.path.join(ROOT, "csrc", "cuda_kernels", "configurations.json")
SOURCE_DIRS = [os.path.join(ROOT, "csrc", "cuda_kernels"), os.path.join(ROOT, "lumvex", "include")]
ARCH = "sm_100a"
BUDGET = {"bf16": 9.4, "fp32": 18.8}
SAMPLE_CAPACITY = {"bf16": 16384, "fp32": 8192}
NUM_PRODUCERS = 4
# Regions whose blocks a path leaves out, and the classes of blocks run by some warps only, in the
# order a block's class is decided.
EXCLUDED = ("reselect", "fallback", "tail-fill", "retry")
CLASSES = EXCLUDED + ("producer", "append", "warp0")
# Instructions that join paths (and padding): they do not decide the class of their block.
NEUTRAL_OPS = ("BSYNC", "BSSY", "NOP", "WARPSYNC")

MARK_RE = re.compile(r"//\s*sass-cost (begin|end) (\S+)")
LINE_RE = re.compile(r'//## File "(?P<file>[^"]+)", line (?P<line>\d+)'
                     r'(?: inlined at "(?P<ifile>[^"]+)", line (?P<iline>\d+))?')
INSN_RE = re.compile(r"^\s*/\*(?P<addr>[0-9a-f]{4,})\*/\s+(?P<text>[^;]*);")
LABEL_RE = re.compile(r"^(?P<label>\.L_x_\d+):")
FUNC_RE = re.compile(r"^\s*\.text\.(?P<name>\S+):")
OPERAND_PRED_RE = re.compile(r"^!?U?P(\d+|T),$")
TARGET_RE = re.compile(r"`\((?P<label>\.L_x_\d+)\)")


# ---- source regions -----------------------------------------------------------------------------

def load_regions(source_dirs=SOURCE_DIRS):
    """{path: [(first line, last line, name)]} of every marked region of the kernel sources. The
    path is relative to the parent of its source directory (cuda_kernels/..., include/lumvex/...):
    the line tables name the files of whichever checkout compiled the object (a compiler cache
    hands out objects made in another one), so files are matched by this tail of their path."""
    regions = defaultdict(list)
    for top in source_dirs:
        for dirpath, _, files in os.walk(top):
            for f in files:
                if not f.endswith((".cuh", ".h", ".cu")):
                    continue
                path = os.path.join(dirpath, f)
                key = os.path.relpath(path, os.path.dirname(os.path.abspath(top)))
                open_at = {}
                with open(path) as fh:
                    for no, line in enumerate(fh, 1):
                        m = MARK_RE.search(line)
                        if not m:
                            continue
                        kind, name = m.groups()
                        if kind == "begin":
                            if name in open_at:
                                raise SystemExit(f"{path}:{no}: region {name} opened twice")
                            open_at[name] = no
                        else:
                            if name not in open_at:
                                raise SystemExit(f"{path}:{no}: region {name} closed, not open")
                            regions[key].append((open_at.pop(name), no, name))
                if open_at:
                    raise SystemExit(f"{path}: regions left open: {sorted(open_at)}")
    return regions


# ---- SASS ---------------------------------------------------------------------------------------

class Insn:
    __slots__ = ("addr", "text", "op", "pred", "operand_pred", "target", "tags", "explicit")

    def __init__(self, addr, text, tags, explicit):
        self.addr = addr
        self.text = text.strip()
        parts = self.text.split()
        self.pred = parts[0] if parts[0].startswith("@") else None
        self.op = parts[1] if self.pred else parts[0]
        # A branch may also take its condition as first operand: BRA.U !UP0, `(.L_x_1).
        rest = parts[2 if self.pred else 1:]
        self.operand_pred = bool(rest) and bool(OPERAND_PRED_RE.match(rest[0]))
        m = TARGET_RE.search(self.text)
        self.target = m["label"] if m else None
        self.tags = tags
        # Whether a line-table entry starts at this instruction; the others inherit the previous
        # entry, which after a label is often not their own.
        self.explicit = explicit


def parse_functions(text, regions):
    """{function name: (instructions, {label: instruction index})} of nvdisasm -gi output."""
    funcs = {}
    insns = labels = None
    chain = []
    chain_done = True
    tags = frozenset()
    cache = {}
    file_regions = {}

    def regions_of(path):
        if path not in file_regions:
            file_regions[path] = next(
                (r for key, r in regions.items() if path.endswith(os.sep + key)), ())
        return file_regions[path]

    def tags_of(frames):
        key = tuple(frames)
        if key not in cache:
            found = set()
            for path, line in frames:
                for lo, hi, name in regions_of(path):
                    if lo <= line <= hi:
                        found.add(name)
            cache[key] = frozenset(found)
        return cache[key]

    for raw in text.splitlines():
        m = FUNC_RE.match(raw)
        if m:
            insns, labels = [], {}
            funcs[m["name"]] = (insns, labels)
            chain, chain_done, tags = [], True, frozenset()
            continue
        if insns is None:
            continue
        m = LINE_RE.search(raw)
        if m:
            if chain_done:
                chain, chain_done = [], False
            chain.append((os.path.normpath(m["file"]), int(m["line"])))
            if m["ifile"]:
                chain.append((os.path.normpath(m["ifile"]), int(m["iline"])))
            continue
        m = LABEL_RE.match(raw)
        if m:
            labels[m["label"]] = len(insns)
            continue
        m = INSN_RE.match(raw)
        if m:
            explicit = not chain_done
            if explicit:
                tags = tags_of(chain)
                chain_done = True
            insns.append(Insn(int(m["addr"], 16), m["text"], tags, explicit))
    return funcs


def is_never(pred):
    return pred in ("@!PT", "@!UPT")


def is_always(pred):
    return pred is None or pred in ("@PT", "@UPT")


class Cfg:
    """Basic blocks, edges, dominators and natural loops of one function."""

    def __init__(self, insns, labels):
        self.insns = insns
        starts = {0}
        for i, ins in enumerate(insns):
            if ins.target and ins.target in labels:
                starts.add(labels[ins.target])
            if ins.op.startswith(("BRA", "BRX", "JMP", "EXIT", "RET", "BPT", "JMX", "KILL")):
                starts.add(i + 1)
        for lbl in labels.values():
            starts.add(lbl)
        self.starts = sorted(s for s in starts if s < len(insns))
        self.block_of = {}
        self.blocks = []
        for b, s in enumerate(self.starts):
            e = self.starts[b + 1] if b + 1 < len(self.starts) else len(insns)
            self.blocks.append((s, e))
            self.block_of[s] = b
        self.succ = [[] for _ in self.blocks]
        for b, (s, e) in enumerate(self.blocks):
            last = insns[e - 1]
            op = last.op
            fall = b + 1 < len(self.blocks)
            if op.startswith(("EXIT", "RET", "BPT", "KILL")):
                if not is_always(last.pred) and fall:
                    self.succ[b].append(b + 1)
                continue
            if op.startswith(("BRA", "JMP")) and last.target in labels:
                target = self.block_of[labels[last.target]]
                # A converged warp never takes BRA.DIV (the path for a diverged one).
                divergent_only = ".DIV" in op
                conditional = not is_always(last.pred) or last.operand_pred
                if not is_never(last.pred) and not divergent_only:
                    self.succ[b].append(target)
                if (conditional or divergent_only) and fall:
                    self.succ[b].append(b + 1)
                continue
            if op.startswith(("BRX", "JMX")):
                continue  # indirect: not followed
            if fall:
                self.succ[b].append(b + 1)
        self.pred = [[] for _ in self.blocks]
        for b, ss in enumerate(self.succ):
            for s in ss:
                self.pred[s].append(b)
        self._dominators()

    def _dominators(self):
        n = len(self.blocks)
        order, seen = [], [False] * n
        stack = [(0, iter(self.succ[0]))]
        seen[0] = True
        while stack:
            node, it = stack[-1]
            nxt = next(it, None)
            if nxt is None:
                order.append(node)
                stack.pop()
            elif not seen[nxt]:
                seen[nxt] = True
                stack.append((nxt, iter(self.succ[nxt])))
        rpo = order[::-1]
        index = {b: i for i, b in enumerate(rpo)}
        idom = {0: 0}

        def intersect(a, b):
            while a != b:
                while index[a] > index[b]:
                    a = idom[a]
                while index[b] > index[a]:
                    b = idom[b]
            return a

        changed = True
        while changed:
            changed = False
            for b in rpo[1:]:
                ps = [p for p in self.pred[b] if p in idom]
                if not ps:
                    continue
                new = ps[0]
                for p in ps[1:]:
                    new = intersect(p, new)
                if idom.get(b) != new:
                    idom[b] = new
                    changed = True
        self.idom = idom
        self.reachable = set(idom)

    def depth(self, b):
        """Depth of `b` in the dominator tree."""
        d = 0
        while b != 0:
            b = self.idom[b]
            d += 1
        return d

    def dominates(self, a, b):
        if b not in self.idom:
            return False
        while True:
            if a == b:
                return True
            if b == 0:
                return False
            b = self.idom[b]

    def back_edges(self):
        return [(u, v) for u in self.reachable for v in self.succ[u] if self.dominates(v, u)]

    def natural_loops(self):
        """{header: set of blocks} merged over the header's back edges, and the latches."""
        loops, latches = {}, defaultdict(set)
        for u, v in self.back_edges():
            body = loops.setdefault(v, {v})
            latches[v].add(u)
            stack = [u]
            while stack:
                x = stack.pop()
                if x not in body:
                    body.add(x)
                    stack.extend(p for p in self.pred[x] if p in self.reachable)
        return loops, latches

    def weight(self, b):
        s, e = self.blocks[b]
        return sum(1 for ins in self.insns[s:e] if ins.op != "NOP")

    def tags(self, b):
        s, e = self.blocks[b]
        return [(ins.op, ins.tags) for ins in self.insns[s:e]]


def block_class(insns):
    """The class most of the block's instructions carry ('common' without one), None when no
    instruction of the block votes. An instruction votes once a line-table entry has started
    inside the block (the instructions before the first one carry an earlier block's entry)."""
    votes = defaultdict(int)
    for ins in voters(insns):
        votes[next((c for c in CLASSES if c in ins.tags), "common")] += 1
    if not votes:
        return None
    # On a tie a region's class wins over 'common': the other instructions are then ones the
    # compiler made without a source line of their own.
    return max(votes.items(), key=lambda kv: (kv[1], kv[0] != "common"))[0]


def voters(insns):
    """The instructions of a block that decide its class and regions: those after the first
    line-table entry that starts inside the block (the ones before carry an earlier block's
    entry), joins and padding left out."""
    entered = False
    for ins in insns:
        entered = entered or ins.explicit
        if entered and not ins.op.startswith(NEUTRAL_OPS):
            yield ins


def block_in_region(insns, region):
    """Whether at least half of the block's voting instructions lie in `region`; None when no
    instruction votes."""
    votes = [region in ins.tags for ins in voters(insns)]
    if not votes:
        return None
    return 2 * sum(votes) >= len(votes)


def longest_path(cfg, nodes, back, sources=None, sinks=None):
    """Largest weight of a path inside `nodes` avoiding the edges in `back`, from a source to a
    sink (any node when not given); None when there is no such path."""
    nodes = set(nodes)
    indeg = {b: 0 for b in nodes}
    for b in nodes:
        for s in cfg.succ[b]:
            if s in nodes and (b, s) not in back:
                indeg[s] += 1
    ready = [b for b in nodes if indeg[b] == 0]
    topo = []
    while ready:
        b = ready.pop()
        topo.append(b)
        for s in cfg.succ[b]:
            if s in nodes and (b, s) not in back:
                indeg[s] -= 1
                if indeg[s] == 0:
                    ready.append(s)
    reach = {}  # the heaviest path into a node, the node itself not counted
    dist = {}  # the heaviest path ending at a node, the node counted
    for b in topo:
        into = reach.get(b)
        if sources is None or b in sources:
            into = max(into if into is not None else 0, 0)
        if into is None:
            continue
        dist[b] = into + cfg.weight(b)
        for s in cfg.succ[b]:
            if s in nodes and (b, s) not in back:
                reach[s] = max(reach.get(s, -1), dist[b])
    ends = [dist[b] for b in dist if sinks is None or b in sinks]
    return max(ends) if ends else None


class Kernel:
    def __init__(self, insns, labels):
        self.cfg = Cfg(insns, labels)
        cfg = self.cfg
        # A block without a voting instruction takes the class of its immediate dominator.
        self.cls = {}
        self._region_blocks = {}
        self._dominance_order = sorted(cfg.reachable, key=cfg.depth)
        for b in self._dominance_order:
            s, e = cfg.blocks[b]
            c = block_class(insns[s:e])
            self.cls[b] = c if c is not None else (self.cls[cfg.idom[b]] if b else "common")
        self.back = set(cfg.back_edges())
        self.loops, self.latches = cfg.natural_loops()

    def blocks_with(self, region):
        """The blocks in `region`; a block without a voting instruction is in it when its
        immediate dominator is."""
        if region not in self._region_blocks:
            cfg = self.cfg
            inside = {}
            for b in self._dominance_order:
                s, e = cfg.blocks[b]
                v = block_in_region(cfg.insns[s:e], region)
                inside[b] = v if v is not None else (inside[cfg.idom[b]] if b else False)
            self._region_blocks[region] = {b for b, v in inside.items() if v}
        return self._region_blocks[region]

    def any_insn_with(self, blocks, region):
        return any(region in tags
                   for b in blocks for _, tags in self.cfg.tags(b))

    def innermost_loop_with(self, region):
        """The smallest loop holding an instruction of `region` in a block that every path may
        take (a loop of left-out code inside the region does not count)."""
        cands = [(len(body), h) for h, body in self.loops.items()
                 if self.any_insn_with({b for b in body if self.cls[b] not in EXCLUDED}, region)]
        if not cands:
            raise ValueError(f"no loop holds the region {region}")
        return min(cands)[1]

    def loop_pass(self, header, classes):
        body = self.loops[header]
        nodes = {b for b in body if self.cls[b] in classes}
        return longest_path(self.cfg, nodes, self.back, {header}, self.latches[header])

    def region_path(self, region, classes):
        nodes = {b for b in self.blocks_with(region) if self.cls[b] in classes}
        return longest_path(self.cfg, nodes, self.back) or 0

    def streaming(self):
        h = self.innermost_loop_with("stream-filter")
        common = self.loop_pass(h, {"common"})
        producer = self.loop_pass(h, {"common", "producer"})
        append = self.loop_pass(h, {"common", "append"})
        if None in (common, producer, append):
            raise ValueError("the streaming loop has no path from its head back to it")
        return {"common": common, "producer": producer - common, "append": append - common,
                "blocks": len(self.loops[h])}

    def sample(self):
        try:
            h = self.innermost_loop_with("sample-round")
        except ValueError:
            h = None  # one sample round at most: the compiler dropped the loop
        if h is None:
            per_round = self.region_path("sample-round", {"common"})
        else:
            per_round = self.loop_pass(h, {"common"})
        if not per_round:
            raise ValueError("no path through the sample round")
        select = self.region_path("sample-select", {"common"})
        select_w0 = self.region_path("sample-select", {"common", "warp0"}) - select
        return {"round": per_round, "select": select, "select_warp0": select_w0}


def kernel_costs(kernel, config):
    warps = config["num_threads"] // 32
    b = config["b"]
    s = kernel.streaming()
    stream_warp_insns = s["common"] * warps + s["producer"] * NUM_PRODUCERS
    no_pass = 32.0 * stream_warp_insns / b
    one_append = 32.0 * (stream_warp_insns + s["append"] * warps) / b
    sm = kernel.sample()
    capacity = SAMPLE_CAPACITY[config["value"]]
    rounds = capacity // b
    sample_warp_insns = (sm["round"] * rounds + sm["select"]) * warps + sm["select_warp0"]
    sample = 32.0 * sample_warp_insns / capacity
    return {"stream_no_pass": no_pass, "stream_one_append": one_append, "sample": sample,
            "stream_common": s["common"], "stream_producer": s["producer"],
            "stream_append": s["append"], "sample_round": sm["round"],
            "sample_select": sm["select"], "sample_select_warp0": sm["select_warp0"]}


# ---- tools and units ----------------------------------------------------------------------------

def find_tool(name, given):
    cands = [given, shutil.which(name),
             os.path.join(os.environ.get("CUDA_HOME", "/usr/local/cuda"), "bin", name)]
    try:
        import triton  # PyTorch's CUDA build brings triton, whose NVIDIA backend ships both
        cands.append(os.path.join(os.path.dirname(triton.__file__), "backends", "nvidia", "bin",
                                  name))
    except ImportError:
        pass
    for c in cands:
        if c and os.path.isfile(c) and os.access(c, os.X_OK):
            return c
    return None


def disassemble(obj, cuobjdump, nvdisasm, work):
    """nvdisasm -gi text of the sm_100a cubin inside the object `obj`."""
    out = tempfile.mkdtemp(dir=work)
    subprocess.run([cuobjdump, "-xelf", "all", os.path.abspath(obj)], cwd=out, check=True,
                   capture_output=True)
    cubins = [f for f in os.listdir(out) if ARCH.replace("_", "") in f or ARCH in f]
    if len(cubins) != 1:
        raise RuntimeError(f"{obj}: expected one {ARCH} cubin, found {sorted(os.listdir(out))}")
    proc = subprocess.run([nvdisasm, "-gi", "-c", os.path.join(out, cubins[0])],
                          capture_output=True, text=True, check=True)
    if "//## File" not in proc.stdout:
        raise RuntimeError(f"{obj}: no line tables (is the device build compiled with -lineinfo?)")
    return proc.stdout


def analyse_unit(obj, config, regions, tools, work):
    text = disassemble(obj, *tools, work)
    funcs = parse_functions(text, regions)
    topk = [(name, f) for name, f in funcs.items() if "topk_kernel" in name]
    if len(topk) != 1:
        raise RuntimeError(f"{obj}: expected one topk_kernel, found {len(topk)}")
    insns, labels = topk[0][1]
    return kernel_costs(Kernel(insns, labels), config)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "device"))
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument("--filter", default="", help="only units whose name contains this")
    parser.add_argument("--cuobjdump")
    parser.add_argument("--nvdisasm")
    parser.add_argument("--json", help="also write the table as JSON to this file")
    opts = parser.parse_args()

    tools = (find_tool("cuobjdump", opts.cuobjdump), find_tool("nvdisasm", opts.nvdisasm))
    if None in tools:
        print("sass_cost: cuobjdump and nvdisasm are needed (CUDA toolkit or triton)",
              file=sys.stderr)
        return 2
    with open(MANIFEST) as f:
        configs = [c for c in json.load(f)["configurations"]
                   if c["built"] and opts.filter in c["name"]]
    objdir = os.path.join(opts.build_dir, "CMakeFiles", "quenna_kernels.dir")
    units = []
    for c in configs:
        obj = os.path.join(objdir, c["unit"] + ".o")
        if not os.path.exists(obj):
            print(f"sass_cost: {obj} not found; build the device flavour first", file=sys.stderr)
            return 2
        units.append((c, obj))
    if not units:
        print("sass_cost: no configuration units", file=sys.stderr)
        return 2
    regions = load_regions()

    failures, rows = [], []
    with tempfile.TemporaryDirectory() as work, \
            concurrent.futures.ProcessPoolExecutor(max_workers=opts.jobs) as pool:
        futures = [pool.submit(analyse_unit, obj, c, regions, tools, work) for c, obj in units]
        for (c, _), fut in zip(units, futures):
            try:
                r = fut.result()
            except (ValueError, RuntimeError, subprocess.CalledProcessError) as e:
                failures.append(f"{c['name']}: {e}")
                continue
            budget = BUDGET[c["value"]]
            rows.append((c, r, budget))
            if r["stream_no_pass"] > budget:
                failures.append(f"{c['name']}: streaming round {r['stream_no_pass']:.2f} "
                                f"thread-instructions per element above the budget of {budget}")

    header = ("unit", "budget", "stream", "+append", "sample", "round", "producer", "append",
              "s.round", "s.select", "s.warp0")
    width = max([len(c["name"]) for c, _, _ in rows] + [len(header[0])])
    print(f"Thread-instructions per element ({ARCH}); the last six columns are warp-instructions "
          "per round or phase.")
    print(f"{header[0]:<{width}}  " + "  ".join(f"{h:>8}" for h in header[1:]))
    for c, r, budget in rows:
        cols = (f"{budget:.1f}", f"{r['stream_no_pass']:.2f}", f"{r['stream_one_append']:.2f}",
                f"{r['sample']:.2f}", r["stream_common"], r["stream_producer"],
                r["stream_append"], r["sample_round"], r["sample_select"],
                r["sample_select_warp0"])
        print(f"{c['name']:<{width}}  " + "  ".join(f"{str(x):>8}" for x in cols))
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump({c["name"]: r for c, r, _ in rows}, f, indent=1, sort_keys=True)
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    print(f"{len(rows)} kernels costed, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
