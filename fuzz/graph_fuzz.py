#!/usr/bin/python3
"""Bounded fuzzer for the circuit-graph backends: random and malformed circuit graphs,
odd option dicts and misbehaving Python callbacks, run on "BasicSimulator" and "NMR".

Every case is a pure function of (seed, index). Cases run in batches in child
processes, so that a crash or a sanitizer report is caught together with the case
that caused it; the run goes on with the next case in a fresh child.

    graph_fuzz.py --seconds 60 --seed 1            a bounded run (exit 1 on any finding)
    graph_fuzz.py --repro 1:4711 --verbose         one case again, in this process
    graph_fuzz.py --classes base,mutate            only some generator classes

Generator classes (--classes, default all):
    base     random and malformed graphs and option dicts; always on
    mutate   callbacks (parameter functions, conversions, option hooks) that change
             or free the graph while "execute" reads it
    nesting  deep and recursive composite-gate definitions
    memory   huge qubit and classical-bit counts that must be refused, not attempted
"""
import argparse
import gc
import json
import math
import os
import random
import re
import select
import socket
import subprocess
import sys
import tempfile
import time

CLASSES = ("base", "mutate", "nesting", "memory")
GATES1 = ["I", "H", "X", "Y", "Z", "X90", "Y90", "Z90", "S", "Sd", "T", "Td"]
ROTATIONS = ["Rx", "Ry", "Rz", "P"]
GATES2 = ["CNOT", "YCON", "ZCON"]
NAN, INF = float("nan"), float("inf")

# Values that are the right type but the wrong size: every one of them must be refused
# (or used) quickly, without gigabytes of memory.
ODD_NUMBERS = [NAN, INF, -INF, 1e308, -1e308, -1, -2, -2 ** 31, 2 ** 31 - 1, 2 ** 31, 2 ** 32 + 3,
               2 ** 63, 2 ** 64 + 1, 2 ** 100, -2 ** 100, 0.5, -0.5, 1e-320, True, False, 0]
ODD_QNUM = [0, -1, -2 ** 31, 64, 65, 100, 1000, 2 ** 31 - 1, 2 ** 31, 2 ** 32 + 2, 2 ** 63, 2 ** 64,
            1e300, INF, -INF, NAN, 2.5, True]
ODD_CNUM = [-1, -2, -2 ** 31, NAN, INF, -INF, 0.5, 2 ** 64 + 1, True]


def odd_objects():
    return [None, "abc", "1.5", "", "\udcff", b"x", bytearray(b"2"), [], [1, 2], (1,), {}, {1: 2},
            1 + 2j, object(), range(3), Unstringable(), Unfloatable(), float, len]


class Unstringable:
    """An object whose str() and float() fail."""

    def __str__(self):
        raise ValueError("no text")

    def __float__(self):
        raise ValueError("no number")


class Unfloatable:
    def __float__(self):
        return "not a float"

    def __index__(self):
        return 1.5


class Context:
    """What the callbacks of one case may reach: the graph (through a holder, so that a
    callback can drop the last reference) and a random source of their own."""

    def __init__(self, rng):
        self.rng = random.Random(rng.random())
        self.holder = []
        self.fired = 0

    @property
    def graph(self):
        return self.holder[0] if self.holder else None


def act(ctx, action):
    """Runs one callback action; mutations only touch a graph that is still there."""
    ctx.fired += 1
    if action == "none":
        return
    if action == "raise":
        raise ValueError("callback refuses")
    if action == "gc":
        gc.collect()
        return
    g = ctx.graph
    if g is None:
        return
    r = ctx.rng
    if action == "free_graph":
        ctx.holder.clear()
        gc.collect()
    elif action == "del_vertices" and g.vcount() > 0:
        g.delete_vertices(r.sample(range(g.vcount()), r.randint(1, g.vcount())))
    elif action == "add_vertices":
        g.add_vertices(r.choice([1, 5, 200]))
    elif action == "del_edges" and g.ecount() > 0:
        g.delete_edges(r.sample(range(g.ecount()), r.randint(1, g.ecount())))
    elif action == "add_edges" and g.vcount() > 1:
        g.add_edges([(r.randrange(g.vcount()), r.randrange(g.vcount())) for _ in range(r.randint(1, 30))])
    elif action == "del_vattr" and g.vs.attributes():
        del g.vs[r.choice(g.vs.attributes())]
    elif action == "set_vattr" and g.vs.attributes():
        g.vs[r.choice(g.vs.attributes())] = [r.choice([None, 7, "x", [0, 1]]) for _ in range(g.vcount())]
    elif action == "del_eattr" and g.es.attributes():
        del g.es[r.choice(g.es.attributes())]
    elif action == "set_eattr" and g.es.attributes():
        g.es[r.choice(g.es.attributes())] = [r.choice([None, 0, 99]) for _ in range(g.ecount())]
    elif action == "del_gattr" and g.attributes():
        del g[r.choice(g.attributes())]
    elif action == "set_gattr":
        g[r.choice(["qnum", "cnum"])] = r.choice([0, 1, 30, -1, "x", None])
    elif action == "clear_attrs":
        for a in g.vs.attributes():
            del g.vs[a]
        for a in g.es.attributes():
            del g.es[a]


MUTATIONS = ["free_graph", "del_vertices", "add_vertices", "del_edges", "add_edges", "del_vattr",
             "set_vattr", "del_eattr", "set_eattr", "del_gattr", "set_gattr", "clear_attrs"]


class Hook:
    """A value whose conversions (float, index, str, bool, iteration) run an action first."""

    def __init__(self, ctx, action, value, every=False):
        self.ctx, self.action, self.value, self.every, self.done = ctx, action, value, every, False

    def _fire(self):
        if self.every or not self.done:
            self.done = True
            act(self.ctx, self.action)

    def __float__(self):
        self._fire()
        return float(self.value)

    def __index__(self):
        self._fire()
        return int(self.value)

    def __int__(self):
        return self.__index__()

    def __str__(self):
        self._fire()
        return str(self.value)

    def __bool__(self):
        self._fire()
        return bool(self.value)

    def __iter__(self):
        self._fire()
        return iter(self.value if isinstance(self.value, list) else [self.value])

    def __repr__(self):
        return "Hook(%r, %r)" % (self.action, self.value)


def make_function(ctx, arity, style, op, action, k):
    """A parameter function with a real code object: `arity` positional parameters (or
    another signature, by `style`); `op` says what it returns."""

    def body(args):
        act(ctx, action)
        if op == "scale":
            total = 0.0
            for a in args:
                total += sum(a) if isinstance(a, list) else a
            return k * total
        if op == "const":
            return k
        if op == "nan":
            return NAN
        if op == "inf":
            return -INF
        if op == "str":
            return "1.0"
        if op == "none":
            return None
        if op == "bigint":
            return 10 ** 400
        if op == "raise":
            raise ZeroDivisionError("parameter function fails")
        if op == "hook":
            return Hook(ctx, ctx.rng.choice(MUTATIONS), 0.25)
        return [k]

    names = ["a%d" % i for i in range(arity)]
    if style == "varargs":
        signature = ", ".join(names + ["*rest"])
    elif style == "kwonly":
        signature = ", ".join(names + ["*", "kw=1"])
    elif style == "defaults":
        signature = ", ".join(names + ["extra=2.0"])
    else:
        signature = ", ".join(names)
    scope = {"body": body}
    exec("def f(%s):\n    return body([%s])" % (signature, ", ".join(names)), scope)
    return scope["f"]


class Builder:
    """Vertices and edges of a graph under construction, as attribute dicts."""

    def __init__(self):
        self.vertices = []
        self.edges = []
        self.gattrs = {}

    def vertex(self, **attrs):
        self.vertices.append(attrs)
        return len(self.vertices) - 1

    def edge(self, s, t, **attrs):
        self.edges.append((s, t, attrs))
        return len(self.edges) - 1

    def build(self):
        import igraph
        g = igraph.Graph(n=len(self.vertices), edges=[(s, t) for s, t, _ in self.edges], directed=True)
        for name in sorted({k for v in self.vertices for k in v}):
            g.vs[name] = [v.get(name) for v in self.vertices]
        for name in sorted({k for _, _, e in self.edges for k in e}):
            g.es[name] = [e.get(name) for _, _, e in self.edges]
        for name, value in self.gattrs.items():
            g[name] = value
        return g


class Case:
    """One generated case: the graph's builder, the calls to make and how the graph is held."""

    def __init__(self):
        self.builder = Builder()
        self.calls = []          # ("sim" | "nmr", options)
        self.drop_graph = False  # only ctx.holder keeps the graph during the calls
        self.notes = []
        self.has_qubit_vertices = False


def gen_function(rng, ctx, cls, arity=None):
    if "base" in cls and rng.random() < 0.12:
        return rng.choice([5, None, "f", [], math.sin, str.upper, Hook(ctx, "none", 1.0),
                           (lambda *a: 1.0).__call__, Unstringable()])
    arity = rng.choice([0, 1, 1, 1, 2, 3]) if arity is None else arity
    style = rng.choice(["plain"] * 8 + ["varargs", "kwonly", "defaults"])
    ops = ["scale"] * 10 + ["const"] * 3 + ["nan", "inf", "str", "none", "bigint", "raise", "list"]
    actions = ["none"] * 10 + ["raise", "gc"]
    if "mutate" in cls:
        ops += ["hook"] * 3
        actions += MUTATIONS
    return make_function(ctx, arity, style, rng.choice(ops), rng.choice(actions), rng.uniform(-10, 10))


def gen_pindex(rng, functions, nparams):
    pindex = []
    for f in functions:
        n = getattr(getattr(f, "__code__", None), "co_argcount", 1)
        if n and rng.random() < 0.15:
            pindex.append(-1)
            continue
        pindex += [rng.randrange(max(nparams, 1)) for _ in range(n)]
    if rng.random() < 0.1:
        pindex = pindex[:-1] if pindex else [rng.choice([-2, 5, 2 ** 31, NAN])]
    if rng.random() < 0.05:
        pindex.append(rng.choice([-1, 99, -5, INF]))
    return pindex


def gen_definitions(rng, ctx, cls, b):
    """Composite-gate definitions in parts of their own; returns [(name, arity, nparams)]."""
    defs = []
    for d in range(rng.choice([0, 0, 1, 1, 2, 3])):
        name = "comp%d" % d
        arity = rng.choice([1, 2, 3])
        nparams = rng.choice([0, 1, 2])
        dv = b.vertex(**{"def": name})
        last = {}
        for _ in range(rng.randint(0, 5)):
            attrs = {"type": 0}
            roll = rng.random()
            if roll < 0.2 and defs:
                callee = rng.choice(defs)
                attrs.update(type=1, name=callee[0],
                             qubits=[rng.randrange(arity) for _ in range(callee[1])])
                functions = [gen_function(rng, ctx, cls) for _ in range(callee[2])]
            elif roll < 0.5:
                attrs.update(name=rng.choice(ROTATIONS), qubits=[rng.randrange(arity)])
                functions = [gen_function(rng, ctx, cls) for _ in range(rng.choice([1, 1, 2]))]
            elif roll < 0.8 or arity == 1:
                attrs.update(name=rng.choice(GATES1 + ["MEASURE"] * (rng.random() < 0.1)),
                             qubits=[rng.randrange(arity)])
                functions = []
            else:
                q = rng.sample(range(arity), 2 if arity < 3 or rng.random() < 0.7 else 3)
                attrs.update(name="CCX" if len(q) == 3 else rng.choice(GATES2), qubits=q)
                functions = []
            if functions:
                attrs["params"] = functions
                attrs["pindex"] = gen_pindex(rng, functions, nparams)
            v = b.vertex(**attrs)
            for p in attrs["qubits"] or [None]:
                b.edge(last.get(p, dv), v, qubit=p)
                last[p] = v
        defs.append((name, arity, nparams))
    return defs


def gen_circuit(rng, ctx, cls, case):
    b = case.builder
    qnum = rng.choice([1, 2, 2, 3, 3, 4, 5])
    cnum = rng.choice([0, 1, 2, 3])
    b.gattrs = {"qnum": qnum, "cnum": cnum}
    last = {}
    if rng.random() < 0.8:
        regs = ["q_0_%d" % qnum] if rng.random() < 0.7 or qnum < 2 else ["q_0_1", "q_1_%d" % (qnum - 1)]
    else:
        regs = [rng.choice(["q_0_0", "q_1_%d" % qnum, "q__", "q_0", "q_x_1", "q_-1_2", "q_0_-3", "x_0_1",
                            "", "q_00000_2", "q_0_2_extra", "q_0_99", "q_4294967295_1", "q_0_2147483648"])]
    if cnum:
        regs.append("c_0_%d" % cnum)
    first = None
    for r in regs:
        v = b.vertex(type=4, name=r)
        first = v if first is None else first
        kind = "q" if r.startswith("q") else "c"
        try:
            _, lo, count = r.split("_")
            ids = range(int(lo), int(lo) + min(int(count), qnum + cnum))
        except ValueError:
            ids = range(qnum if kind == "q" else cnum)
        for i in ids:
            last[(kind, i)] = v
    case.has_qubit_vertices = rng.random() < 0.5
    if case.has_qubit_vertices:  # qubit and classical-bit vertices, as the "parallel" option counts them
        for t in [5] * qnum + [6] * cnum:
            b.edge(first, b.vertex(type=t, name="w"))
    defs = gen_definitions(rng, ctx, cls, b)

    def link(v, qubits, conbits=(), clbits=()):
        for q in qubits:
            b.edge(last.get(("q", q), first), v, qubit=q)
            last[("q", q)] = v
        for c in conbits:
            b.edge(last.get(("c", c), first), v, conbit=c)
        for c in clbits:
            b.edge(last.get(("c", c), first), v, clbit=c)
            last[("c", c)] = v

    measured = set()

    def live(count):
        """`count` distinct qubits, mostly ones not measured yet; None when there are too few."""
        pool = [q for q in range(qnum) if q not in measured] if rng.random() < 0.97 else list(range(qnum))
        return rng.sample(pool, count) if len(pool) >= count else None

    def qubit():
        if rng.random() < 0.97:
            q = live(1)
            return q[0] if q else 0
        return rng.choice([qnum, -1, 2 ** 31, 65535])

    for _ in range(rng.randint(0, 12)):
        roll = rng.random()
        attrs = {"type": 0}
        conbits, clbits = (), ()
        if roll < 0.3:
            attrs.update(name=rng.choice(GATES1), qubits=[qubit()])
        elif roll < 0.5:
            attrs.update(name=rng.choice(ROTATIONS), qubits=[qubit()],
                         params=[rng.choice([rng.uniform(-20, 20), 0.0, math.pi])] * rng.choice([1, 1, 2]))
        elif roll < 0.65 and (qs := live(2)):
            attrs.update(name=rng.choice(GATES2), qubits=qs)
        elif roll < 0.7 and (qs := live(3)):
            attrs.update(name="CCX", qubits=qs)
        elif roll < 0.82 and (cnum or rng.random() < 0.05) and (qs := live(rng.randint(1, 2)) or live(1)):
            clbits = [rng.randrange(max(cnum, 1)) for _ in qs]
            attrs.update(name="MEASURE", qubits=qs)
            measured.update(qs)
        elif defs:
            name, arity, nparams = rng.choice(defs)
            qs = live(arity)
            if qs is None:
                continue
            attrs.update(type=1, name=name, qubits=qs, params=[rng.uniform(-3, 3) for _ in range(nparams)])
        else:
            continue
        if cnum and rng.random() < 0.15:
            attrs.update(cmp=rng.randrange(6), constant=rng.randrange(4))
            conbits = rng.sample(range(cnum), rng.randint(1, cnum))
        v = b.vertex(**attrs)
        link(v, attrs["qubits"], conbits, clbits)
    return qnum


def malform(rng, ctx, cls, case):
    """Breaks the graph in a few random places."""
    b = case.builder
    actions = ["none"] * 6 + ["raise"]
    if "mutate" in cls:
        actions += MUTATIONS * 2
    for _ in range(rng.choice([0, 0, 1, 1, 2, 3])):
        what = rng.random()
        pool = ODD_NUMBERS + odd_objects() + [Hook(ctx, rng.choice(actions), rng.choice([0, 1, 2, 0.5, "q_0_1"]))]
        if what < 0.3 and b.vertices:
            v = rng.choice(b.vertices)
            key = rng.choice(["type", "name", "qubits", "params", "pindex", "cmp", "constant", "def"])
            if key in ("qubits", "params", "pindex") and rng.random() < 0.6:
                v[key] = [rng.choice(pool) for _ in range(rng.randint(1, 3))]
            else:
                v[key] = rng.choice(pool + [1.0, 1, 2, 3, 4, 5, 6, 7, "1", -1])
        elif what < 0.45 and b.edges:
            _, _, e = rng.choice(b.edges)
            e[rng.choice(["qubit", "clbit", "conbit"])] = rng.choice(pool)
        elif what < 0.6:
            key = rng.choice(["qnum", "cnum"])
            b.gattrs[key] = rng.choice((ODD_QNUM if key == "qnum" else ODD_CNUM) + odd_objects()
                                       + [Hook(ctx, rng.choice(actions), rng.choice([1, 2, 3]))])
        elif what < 0.7:
            key = rng.choice(["qnum", "cnum", "name", "type", "qubits", "params", "qubit", "clbit", "def"])
            b.gattrs.pop(key, None)
            for v in b.vertices:
                v.pop(key, None)
            for _, _, e in b.edges:
                e.pop(key, None)
        elif what < 0.8 and len(b.vertices) > 1:
            s, t = sorted(rng.sample(range(len(b.vertices)), 2))
            b.edge(t, s, qubit=0)  # a back edge: usually a cycle
        elif what < 0.85 and b.vertices:
            v = rng.randrange(len(b.vertices))
            b.edge(v, v)
        elif what < 0.92:
            b.vertex(type=rng.choice([0, 1, 4, 5, 6, None]), name=rng.choice(["H", "comp0", "nothing", None]),
                     qubits=[rng.choice([0, 1, -1])])
        else:
            b.vertex(**{"def": rng.choice(["comp0", "comp1", None, 5])})


def gen_nesting(rng, ctx, cls, case):
    """A top-level call of a deep chain of definitions, or of a recursive one."""
    b = case.builder
    b.gattrs = {"qnum": 2, "cnum": 0}
    reg = b.vertex(type=4, name="q_0_2")
    kind = rng.choice(["chain", "chain", "self", "mutual", "fanout"])
    # The chains stay short enough to run in a second or two under the sanitizer.
    depth = rng.choices([20, 100, 500, 2000], [10, 6, 3, 1])[0] if kind == "chain" else rng.choice([2, 3, 8, 12])
    names = ["n%d" % i for i in range(depth)]
    for i, name in enumerate(names):
        d = b.vertex(**{"def": name})
        if kind == "self":
            callees = [name]
        elif kind == "mutual":
            callees = [names[(i + 1) % depth]]
        elif i + 1 < depth:
            callees = [names[i + 1]] * (2 if kind == "fanout" else 1)
        else:
            callees = []
        prev = d
        for callee in callees:
            prev_v = b.vertex(type=1, name=callee, qubits=[1, 0],
                              params=[make_function(ctx, 1, "plain", "scale", "none", 0.5)], pindex=[0])
            b.edge(prev, prev_v, qubit=0)
            prev = prev_v
        leaf = b.vertex(type=0, name="Rx", qubits=[0], params=[make_function(ctx, 1, "plain", "scale", "none", 2.0)],
                        pindex=[0])
        b.edge(prev, leaf, qubit=0)
    top = b.vertex(type=1, name=names[0], qubits=[0, 1], params=[0.3])
    b.edge(reg, top, qubit=0)
    b.edge(reg, top, qubit=1)
    case.notes.append("nesting %s depth %d" % (kind, depth))


def gen_memory(rng, ctx, cls, case):
    """Counts far too large for any state: they must be refused early."""
    b = case.builder
    kind = rng.choice(["qnum", "cnum", "register", "mqubits"])
    qnum, cnum = 2, 1
    reg_q, reg_c = "q_0_2", "c_0_1"
    if kind == "qnum":
        qnum = rng.choice([30, 33, 36, 40, 48, 56, 62])
        reg_q = "q_0_%d" % qnum if rng.random() < 0.5 else reg_q
    elif kind == "cnum":
        # 2**16 and 2**20 bits are large but affordable; the others cannot be held.
        cnum = rng.choice([2 ** 16, 2 ** 20, 10 ** 9, 2 ** 31 - 1, 2 ** 40])
        reg_c = "c_0_%d" % min(cnum, 4) if rng.random() < 0.7 else "c_0_%d" % cnum
    elif kind == "register":
        reg_q = rng.choice(["q_0_100000000", "q_0_2147483647"])
    b.gattrs = {"qnum": qnum, "cnum": cnum}
    r = b.vertex(type=4, name=reg_q)
    c = b.vertex(type=4, name=reg_c)
    h = b.vertex(type=0, name="H", qubits=[0])
    b.edge(r, h, qubit=0)
    m = b.vertex(type=0, name="MEASURE", qubits=[0])
    b.edge(h, m, qubit=0)
    b.edge(c, m, clbit=0)
    case.notes.append("memory %s qnum %r cnum %r registers %s %s" % (kind, qnum, cnum, reg_q, reg_c))
    if kind == "mqubits":
        case.calls.append(("sim", {"mqubits": list(range(2)) * 100000}))


def odd_value(rng, ctx, cls, pool):
    actions = ["none", "raise"] + (MUTATIONS if "mutate" in cls else [])
    if rng.random() < 0.08:
        return Hook(ctx, rng.choice(actions), rng.choice(pool))
    return rng.choice(pool)


def sim_options(rng, ctx, cls, qnum, qubit_vertices):
    o = {}
    if rng.random() < 0.3:
        o["shots"] = odd_value(rng, ctx, cls, [1024, 1, 0, -1, 2 ** 31, 2 ** 70, 1.5, "x", None, True, NAN])
    if rng.random() < 0.4:
        o["mqubits"] = odd_value(rng, ctx, cls, [
            [0], [0, 0], [qnum - 1, 0], [], [-1], [qnum], [2 ** 31], [2 ** 40], [0.5], ["0"], [[0]], None, 5,
            "01", range(qnum), tuple(range(qnum)), {0: 1}, iter([0]), [True], [NAN]])
    if rng.random() < (0.4 if qubit_vertices else 0.05):
        o["parallel"] = odd_value(rng, ctx, cls, [True, True, True, False, 1, 0, "yes", None, 2.0, NAN, []])
    if rng.random() < 0.15:
        o["print_circuit"] = odd_value(rng, ctx, cls, [True, False, None, 1, 0.0, "no"])
    if rng.random() < 0.05:
        o[rng.choice(["foo", 1, None])] = 1
    if rng.random() < 0.05 and "mutate" in cls:
        return HookDict(ctx, rng.choice(MUTATIONS), o)
    return o


class HookDict(dict):
    """An options dict whose item lookup runs an action first."""

    def __init__(self, ctx, action, items):
        super().__init__(items)
        self.ctx, self.action = ctx, action

    def __getitem__(self, key):
        act(self.ctx, self.action)
        return super().__getitem__(key)

    def __repr__(self):
        return "HookDict(%r, %s)" % (self.action, dict.__repr__(self))


# An "mqubits" entry that no circuit has: the NMR call then ends after the translation
# and before the device is contacted, so no call waits for the refusing port.
NMR_GUARD = 2 ** 31 - 1


def nmr_options(rng, ctx, cls, port):
    o = {"port": port}
    text = ["dev", b"dev", bytearray(b"x"), 5, None, "\udcff", "a" * 5000, "\u00e9\u4e2d"]
    for key in ("ip", "username", "password", "task_name", "task_desc"):
        if rng.random() < 0.1:
            o[key] = odd_value(rng, ctx, cls, text)
    if rng.random() < 0.1:
        o["port"] = rng.choice([-1, 65536, 1.0, "80", None, True, 2 ** 70])
    if rng.random() < 0.15:
        o["shots"] = odd_value(rng, ctx, cls, [0, -1, 2 ** 31, 1.5, "x", True])
    if rng.random() < 0.1:
        o["print_circuit"] = odd_value(rng, ctx, cls, [True, False, None, 1, "no"])
    mq = rng.choice([[0], [0, 0], [], [-1], ["x"], [0.5], [2 ** 40]])
    if rng.random() < 0.05:
        o["mqubits"] = rng.choice([None, 5, "0"])  # not a list of ints: refused before contact
    elif rng.random() < 0.08:
        o["mqubits"] = Hook(ctx, rng.choice(["none", "raise"] + (MUTATIONS if "mutate" in cls else [])),
                            mq + [NMR_GUARD])
    else:
        o["mqubits"] = mq + [NMR_GUARD]
    return o


def make_case(seed, index, classes, port):
    rng = random.Random("%s:%d" % (seed, index))
    # Nesting cases are slow to run and memory cases quick to refuse: most of the
    # special cases are mutations.
    enabled = [c for c in classes if c != "base"]
    weights = [{"mutate": 7, "memory": 2, "nesting": 1}[c] for c in enabled]
    special = rng.choices(enabled, weights)[0] if enabled and rng.random() < 0.25 else None
    cls = {"base"} | ({special} if special else set())
    ctx = Context(rng)
    case = Case()
    if special == "nesting":
        gen_nesting(rng, ctx, cls, case)
        qnum = 2
    elif special == "memory":
        gen_memory(rng, ctx, cls, case)
        qnum = 2
    else:
        qnum = gen_circuit(rng, ctx, cls, case)
        malform(rng, ctx, cls, case)
    if special == "mutate":
        case.drop_graph = rng.random() < 0.5
    for _ in range(rng.choice([1, 1, 2, 2, 3])):
        if rng.random() < 0.7:
            case.calls.append(("sim", sim_options(rng, ctx, cls, qnum, case.has_qubit_vertices)))
        else:
            case.calls.append(("nmr", nmr_options(rng, ctx, cls, port)))
    case.special = special or "base"
    return case, ctx


def refusing_port():
    """A loopback port with nobody listening: connections to it are refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# --- running cases ---------------------------------------------------------------

def capsule(graph):
    return getattr(graph, "__graph_as_capsule")()


def alive_check(backends):
    """The interpreter and the module still work after a call."""
    import igraph
    g = igraph.Graph(n=3, edges=[(0, 1), (1, 2)], directed=True)
    g["qnum"], g["cnum"] = 2, 0
    g.vs["type"] = [4, 0, 0]
    g.vs["name"] = ["q_0_2", "H", "CNOT"]
    g.vs["qubits"] = [None, [0], [0, 1]]
    g.es["qubit"] = [0, 0]
    r = backends.BasicSimulator().execute(capsule(g), {})
    if sorted(r.probabilities) != ["00", "11"]:
        raise AssertionError("the module gives a wrong Bell result: %r" % r.probabilities)


def run_case(backends, seed, index, classes, port, stats, verbose=False):
    case, ctx = make_case(seed, index, classes, port)
    try:
        g = case.builder.build()
    except Exception as e:  # the generator asked igraph for something it refuses
        stats["unbuildable"] = stats.get("unbuildable", 0) + 1
        if verbose:
            print("graph not built: %r" % e)
        return []
    ctx.holder.append(g)
    cap = capsule(g)
    if verbose:
        print("case %s:%d (%s) %s" % (seed, index, case.special, "; ".join(case.notes)))
        print("  graph: %d vertices, %d edges, attrs %r" % (g.vcount(), g.ecount(), {a: g[a] for a in g.attributes()}))
        for v in g.vs:
            print("  v%d %r" % (v.index, v.attributes()))
        for e in g.es:
            print("  e%d %d->%d %r" % (e.index, e.source, e.target, e.attributes()))
    if case.drop_graph:
        del g
    findings = []
    stats["graphs"] += 1
    for backend, options in case.calls:
        if not ctx.holder:
            # A callback of an earlier call freed the graph: the capsule now points at
            # freed memory, and no module can tell; that is the caller's fault.
            break
        stats["calls"] += 1
        if verbose:
            print("  call %s %r" % (backend, options))
        try:
            engine = backends.BasicSimulator() if backend == "sim" else backends.NMR()
            engine.execute(cap, options)
            outcome = "ok"
        except SystemError as e:  # the module returned without a result or with an error set
            outcome = "SystemError"
            findings.append("SystemError from %s: %s" % (backend, e))
        except Exception as e:
            outcome = type(e).__name__
            if verbose:
                print("    -> %s: %s" % (outcome, str(e)[:300]))
        stats["outcomes"][outcome] = stats["outcomes"].get(outcome, 0) + 1
        try:
            alive_check(backends)
        except Exception as e:
            findings.append("interpreter not intact after %s: %r" % (backend, e))
    return findings


def child_main(args):
    limit_memory()
    import veltor_backends as backends
    progress = os.fdopen(args.progress_fd, "w", buffering=1)
    classes = args.classes.split(",")
    stats = {"graphs": 0, "calls": 0, "outcomes": {}}
    deadline = time.monotonic() + args.child_seconds
    index = args.start
    # Output of "print_circuit" and the module's diagnostics are not of interest here.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    while index < args.start + args.count and time.monotonic() < deadline:
        progress.write("begin %d\n" % index)
        calls = stats["calls"]
        for f in run_case(backends, args.seed, index, classes, args.port, stats):
            progress.write("finding %d %s\n" % (index, json.dumps(f)))
        progress.write("end %d\n" % (stats["calls"] - calls))
        index += 1
        if index % 25 == 0:
            gc.collect()
    gc.collect()
    progress.write("stats %s\n" % json.dumps(stats))
    progress.write("next %d\n" % index)
    return 0


SANITIZER_LINE = re.compile(r"ERROR: AddressSanitizer|runtime error:|SUMMARY: |ERROR: LeakSanitizer|"
                            r"Fatal Python error|Segmentation fault|terminate called|AddressSanitizer:DEADLYSIGNAL")


def summarize(stderr_text):
    """The lines of a crash report that say what happened and where."""
    lines = stderr_text.splitlines()
    keep = [l for l in lines if SANITIZER_LINE.search(l)]
    frames = [l.strip() for l in lines if re.match(r"\s+#\d+ ", l) and re.search(r"cppsrc/|interface/|veltor", l)][:6]
    return keep[:4] + frames


def child_environment(environ, memory_mb):
    """The children's environment. Under the address sanitizer a request beyond the
    memory bound returns null (what a refused allocation looks like without the
    sanitizer) and a process that grows beyond it is stopped with a report, so that
    a case that wants gigabytes is caught before it takes the machine's memory."""
    env = dict(environ)
    env["PYTHONMALLOC"] = "malloc"  # lets the sanitizer see misuse of Python objects
    # The module checks each large step against what it believes is available, and the
    # sanitizer's operator new cannot fail softly: tell it the same bound.
    env["VELTOR_AVAILABLE_MEMORY"] = str(memory_mb << 20)
    if "asan" in env.get("LD_PRELOAD", ""):
        given = env.get("ASAN_OPTIONS", "")
        keys = {kv.split("=", 1)[0] for kv in given.split(":") if kv}
        extra = {"detect_leaks": "0", "allocator_may_return_null": "1",
                 "max_allocation_size_mb": str(memory_mb), "hard_rss_limit_mb": str(memory_mb + 1024)}
        env["ASAN_OPTIONS"] = ":".join([given] * bool(given) + ["%s=%s" % kv for kv in extra.items()
                                                                 if kv[0] not in keys])
    else:
        env["GRAPH_FUZZ_MEMORY_MB"] = str(memory_mb)
    return env


def limit_memory():
    """Without the sanitizer, bounds the address space instead: a refused allocation
    then raises MemoryError."""
    mb = os.environ.get("GRAPH_FUZZ_MEMORY_MB")
    if mb:
        import resource
        limit = (int(mb) + 1024) << 20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


class Worker:
    """One child process running the cases start .. end-1, read through its progress pipe."""

    def __init__(self, args, start, end, seconds, port, out_dir, totals):
        self.args, self.start, self.end, self.totals = args, start, end, totals
        self.fd, wfd = os.pipe()
        self.err = tempfile.NamedTemporaryFile(prefix="graph_fuzz_", suffix=".stderr", dir=out_dir, delete=False)
        cmd = [sys.executable, os.path.abspath(__file__), "--child", "--seed", str(args.seed), "--start", str(start),
               "--count", str(end - start), "--classes", args.classes, "--port", str(port),
               "--progress-fd", str(wfd), "--child-seconds", "%.1f" % seconds]
        self.process = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err,
                                        pass_fds=(wfd,), env=child_environment(os.environ, args.memory_mb))
        os.close(wfd)
        self.current = self.last_begun = self.next_index = None
        self.findings, self.buf = [], b""
        self.last_progress = time.monotonic()
        self.hung = False

    def read(self):
        """Takes what the child reported; False once the pipe is closed."""
        chunk = os.read(self.fd, 65536)
        if not chunk:
            return False
        self.buf += chunk
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            word, _, rest = line.decode().partition(" ")
            if word == "begin":
                self.current = self.last_begun = int(rest)
                self.last_progress = time.monotonic()
            elif word == "end":
                self.totals["graphs"] += 1
                self.totals["calls"] += int(rest)
                self.current = None
            elif word == "finding":
                i, _, text = rest.partition(" ")
                self.findings.append({"index": int(i), "kind": "python", "what": json.loads(text)})
            elif word == "stats":
                for k, v in json.loads(rest)["outcomes"].items():
                    self.totals["outcomes"][k] = self.totals["outcomes"].get(k, 0) + v
            elif word == "next":
                self.next_index = int(rest)
        return True

    def check_hang(self):
        if not self.hung and time.monotonic() - self.last_progress > self.args.case_timeout:
            self.hung = True
            self.process.kill()

    def finish(self):
        """Waits for the child; returns the findings and the first case still to run."""
        os.close(self.fd)
        rc = self.process.wait()
        self.err.close()
        with open(self.err.name, errors="replace") as f:
            stderr_text = f.read()
        if self.next_index is not None and rc == 0:
            os.unlink(self.err.name)
            return self.findings, self.next_index
        # The child died (or hung) in case `current`, or outside any case (at start-up
        # or at exit), in which case the blame goes to the last case it began.
        if self.last_begun is None:
            raise SystemExit("graph_fuzz: the child process fails before its first case:\n" + stderr_text[-3000:])
        kind = "hang" if self.hung else ("signal %d" % -rc if rc < 0 else "exit %d" % rc)
        index = self.current if self.current is not None else self.last_begun
        self.findings.append({"index": index, "kind": kind, "what": summarize(stderr_text), "log": self.err.name,
                              "outside_case": self.current is None})
        return self.findings, index + 1


def parent_main(args):
    out_dir = args.out or tempfile.mkdtemp(prefix="graph_fuzz_")
    os.makedirs(out_dir, exist_ok=True)
    port = args.port or refusing_port()
    totals = {"graphs": 0, "calls": 0, "outcomes": {}}
    findings = []
    start_time = time.monotonic()
    deadline = start_time + args.seconds
    pending = []            # (start, end) ranges of cases still to run, taken first
    next_block = args.start
    workers = []
    children = 0
    while True:
        left = deadline - time.monotonic()
        while left > 0.5 and len(workers) < args.jobs:
            if pending:
                start, end = pending.pop(0)
            else:
                start, end = next_block, next_block + args.batch
                next_block = end
            workers.append(Worker(args, start, end, left, port, out_dir, totals))
            children += 1
        if not workers:
            break
        ready, _, _ = select.select([w.fd for w in workers], [], [], 1.0)
        for w in list(workers):
            if w.fd in ready and w.read():
                continue
            if w.fd not in ready:
                w.check_hang()
                continue
            workers.remove(w)
            found, resume = w.finish()
            if resume < w.end:
                pending.append((resume, w.end))
            for f in found:
                f["repro"] = "%s --repro %s:%d --classes %s --verbose" % (os.path.relpath(__file__), args.seed,
                                                                         f["index"], args.classes)
                findings.append(f)
                print("FINDING case %s:%d: %s" % (args.seed, f["index"], f["kind"]), flush=True)
                for line in (f["what"] if isinstance(f["what"], list) else [f["what"]]):
                    print("    " + line, flush=True)
                print("    reproduce: " + f["repro"], flush=True)
    elapsed = time.monotonic() - start_time
    report = {"seed": args.seed, "classes": args.classes, "seconds": round(elapsed, 1), "graphs": totals["graphs"],
              "calls": totals["calls"], "children": children, "jobs": args.jobs, "outcomes": totals["outcomes"],
              "findings": findings}
    with open(os.path.join(out_dir, "report.json"), "w") as f:
        json.dump(report, f, indent=1)
    print("graph_fuzz: seed %s, classes %s: %d graphs, %d calls in %.0f s (%d child processes, %d at a time); "
          "%d findings; outcomes %s" % (args.seed, args.classes, totals["graphs"], totals["calls"], elapsed, children,
                                        args.jobs, len(findings), json.dumps(totals["outcomes"], sort_keys=True)),
          flush=True)
    print("graph_fuzz: report in %s" % os.path.join(out_dir, "report.json"))
    return 1 if findings else 0


def repro_main(args):
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        os.environ["GRAPH_FUZZ_MEMORY_MB"] = str(args.memory_mb)
        limit_memory()
    import veltor_backends as backends
    seed, _, index = args.repro.rpartition(":")
    stats = {"graphs": 0, "calls": 0, "outcomes": {}}
    findings = run_case(backends, seed, int(index), args.classes.split(","), args.port or refusing_port(), stats,
                        verbose=args.verbose)
    for f in findings:
        print("FINDING: " + f)
    print("done: %r" % stats["outcomes"])
    return 1 if findings else 0


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=float, default=60.0, help="length of the run")
    p.add_argument("--seed", default="1", help="seed of the run (any text)")
    p.add_argument("--start", type=int, default=0, help="index of the first case")
    p.add_argument("--batch", type=int, default=5000, help="cases per child process")
    p.add_argument("--jobs", type=int, default=min(2, os.cpu_count() or 1), help="child processes at a time")
    p.add_argument("--classes", default=",".join(CLASSES), help="generator classes, comma separated")
    p.add_argument("--case-timeout", type=float, default=15.0, help="seconds without progress that count as a hang")
    p.add_argument("--memory-mb", type=int, default=2048, help="largest allocation a case may make")
    p.add_argument("--port", type=int, default=0, help="the refusing port for NMR (default: a fresh one)")
    p.add_argument("--out", help="folder for the report and crash logs")
    p.add_argument("--repro", help="SEED:INDEX: run one case in this process")
    p.add_argument("--verbose", action="store_true", help="with --repro: print the graph and the calls")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--progress-fd", type=int, help=argparse.SUPPRESS)
    p.add_argument("--count", type=int, default=0, help=argparse.SUPPRESS)
    p.add_argument("--child-seconds", type=float, default=0, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    unknown = set(args.classes.split(",")) - set(CLASSES)
    if unknown:
        p.error("unknown classes: %s" % ", ".join(sorted(unknown)))
    if "base" not in args.classes.split(","):
        args.classes = "base," + args.classes
    if args.child:
        return child_main(args)
    if args.repro:
        return repro_main(args)
    return parent_main(args)


if __name__ == "__main__":
    sys.exit(main())
