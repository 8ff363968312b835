#!/usr/bin/env python3
"""crash_replay: what a power cut can leave of a traced run of code2option,
and what the next run makes of it.

A run recorded with `strace -f -y -xx -s N` is turned into logical
operations on inodes and directory entries (an O_TMPFILE file is an inode
without a name until it is linked). At every crash point, each on-disk state
that one of two models allows is rebuilt in memory:

  ordered  ext4 data=ordered, as far as a program may lean on it: directory
           operations and inode changes (creation, size, mode) persist in
           program order, a prefix of them; a directory's fsync persists
           that prefix up to its last operation in the directory, syncfs
           all of it; a file's fsync persists its data and its inode (size,
           mode) but no name of it, in its directory or another; data
           persists in 4 KiB pieces in any order unless its file was synced;
           a rename over a name carries the data written to the file before.
  strict   any change no sync covers may be lost on its own: a directory's
           fsync persists its entries, a file's fsync its data and inode,
           syncfs everything; only causal order is kept (a name exists
           before it is renamed, linked over or removed).

The enumeration is exhaustive within these bounds, never sampled:
  - strict: every causally closed choice among the changes no sync covers
    at a crash point where they are at most 12; where more, every choice
    that loses at most 2 of them (with what depends on them) or keeps at
    most 2 (with what they depend on);
  - data: every subset of an inode's unsynced 4 KiB pieces where it has at
    most 10; where more, they are cut into 10 runs of pieces in the order
    written, and every subset of the runs is taken.
What an inode holds is then told by what the checks can tell apart: the
codes or the conversion of a file, an older backup, what OUT held, or other
bytes with or without a line that is an option record.

Each state is looked at as a user would after a reboot (Expectation), and
with --rerun each distinct state is rebuilt on disk and the next run (plain,
and with -b) is run over it and checked (check_rerun). Two commands:

  crash_replay.py snapshot DIR...      the directories' files as JSON, taken
                                       before the run
  crash_replay.py check OPTIONS        replays the trace and checks the states

`check` prints a line per model and the first violating states, and ends
with "result ordered=STATES/VIOLATING strict=STATES/VIOLATING
reruns=STATES/VIOLATING unseen=N". It exits with 2 when the record cannot be
read soundly: a call it does not model on a watched file, a string strace
cut short, or a replay that does not end where the run left the directories.
"""
import argparse
import itertools
import json
import os
import re
import stat
import subprocess
import sys
import tempfile

PIECE = 4096


class RecordError(Exception):
    """The trace cannot be replayed soundly."""


# ---- Snapshots --------------------------------------------------------------


def take_snapshot(dirs):
    """Every regular file in `dirs` (not below): inode, mode and bytes."""
    shot = {}
    for d in dirs:
        real = os.path.realpath(d)
        files = {}
        for name in sorted(os.listdir(real)):
            path = os.path.join(real, name)
            st = os.lstat(path)
            if not stat.S_ISREG(st.st_mode):
                continue
            with open(path, "rb") as f:
                data = f.read()
            files[name] = {"ino": st.st_ino, "mode": stat.S_IMODE(st.st_mode), "data": data.hex()}
        shot[real] = files
    return shot


# ---- Reading the trace ------------------------------------------------------

CALL = re.compile(r"^(\w+)\((.*)$", re.S)
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$", re.S)
FD_ARG = re.compile(r"^(-?\d+|AT_FDCWD)<([^>]*)>(\(deleted\))?$")
HEX = re.compile(r"\\x([0-9a-f]{2})")


def decode_hex(text):
    if text and not text.startswith("\\x"):
        raise RecordError("a string not escaped in full (run strace with -xx): " + text[:40])
    return bytes.fromhex(text.replace("\\x", ""))


PLACEHOLDER = re.compile(r'"(\d+)"')


def split_args(text):
    """The top-level arguments of a call, as text. The strings (megabytes
    of them, where -xx leaves no quote inside one) are set aside first, so
    that only the rest is walked."""
    strings, parts, at = [], [], 0
    while (opening := text.find('"', at)) >= 0:
        end = text.index('"', opening + 1) + 1
        if text.startswith("...", end):
            end += 3
        strings.append(text[opening:end])
        parts.append(text[at:opening] + '"%d"' % (len(strings) - 1))
        at = end
    short = "".join(parts) + text[at:]
    args, depth, start = [], 0, 0
    for at, c in enumerate(short):
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(short[start:at].strip())
            start = at + 1
    if short[start:].strip():
        args.append(short[start:].strip())
    return [PLACEHOLDER.sub(lambda m: strings[int(m.group(1))], arg) for arg in args]


def string_arg(text):
    if not text.startswith('"'):
        raise RecordError("a string argument expected: " + text[:40])
    end = text.index('"', 1)
    if text[end + 1 :].startswith("..."):
        raise RecordError("strace cut a string short: raise its -s")
    return decode_hex(text[1:end])


def fd_arg(text):
    """(descriptor or 'AT_FDCWD', path or None)."""
    m = FD_ARG.match(text)
    if m:
        return (m.group(1) if m.group(1) == "AT_FDCWD" else int(m.group(1)),
                decode_hex(m.group(2)).decode("utf-8", "surrogateescape"))
    if text == "AT_FDCWD":
        return "AT_FDCWD", None
    return int(text, 0), None


def read_calls(path):
    """The completed calls of the trace in the order they completed:
    (pid, name, args, result text)."""
    pending, calls = {}, []
    with open(path, encoding="latin-1") as trace:
        for raw in trace:
            line = raw.rstrip("\n")
            pid, _, rest = line.partition(" ")
            rest = rest.lstrip()
            if not pid.isdigit() or rest.startswith(("+++", "---")):
                continue
            if rest.endswith("<unfinished ...>"):
                pending[pid] = rest[: -len("<unfinished ...>")]
                continue
            m = RESUMED.match(rest)
            if m:
                rest = pending.pop(pid, m.group(1) + "(") + m.group(2)
            m = CALL.match(rest)
            if not m:
                continue
            body = m.group(2)
            equals = body.rfind("= ")
            end = body.rfind(")", 0, equals)
            if equals < 0 or end < 0 or body[end + 1 : equals].strip():
                raise RecordError("a call line without its result: " + line[:80])
            result = body[equals + 2 :].strip()
            if result == "?":
                continue  # the process ended inside the call
            calls.append((pid, m.group(1), split_args(body[:end]), result))
    return calls


def result_value(result):
    """The returned number, or None where the call failed or was injected."""
    if "(INJECTED)" in result:
        return None
    head = result.split()[0].split("<")[0]
    value = int(head, 0)
    return None if value < 0 else value


# ---- The run as operations ---------------------------------------------------


class Op:
    """One logical operation: kind is 'entry' (names set or removed),
    'meta' (a file's size or mode), 'data' (bytes written), 'fsync' (a
    file), 'dirsync' (a directory) or 'syncall'."""

    def __init__(self, kind, text, **fields):
        self.kind = kind
        self.text = text
        self.__dict__.update(fields)


class Description:
    """An open file: the inode, or a watched directory, and its offset."""

    def __init__(self, ino=None, dir_path=None, append=False):
        self.ino, self.dir_path, self.pos, self.append = ino, dir_path, 0, append


class Recorder:
    def __init__(self, snapshot, cwd, umask):
        self.dirs = {d: {n: f["ino"] for n, f in files.items()} for d, files in snapshot.items()}
        self.size = {}
        self.mode0 = {}
        for files in snapshot.values():
            for f in files.values():
                self.size[f["ino"]] = len(f["data"]) // 2
        self.cwd = os.path.realpath(cwd)
        self.umask = umask
        self.fds = {}
        self.ops = []
        self.injected = []
        self.new_inodes = 0

    def short(self, d, name):
        return os.path.relpath(os.path.join(d, name), self.cwd)

    def place_of(self, dir_text, name):
        """(watched directory, base name) of `name` from a directory
        argument, or None where it lies elsewhere."""
        base_dir = self.cwd if dir_text is None else dir_text
        full = os.path.normpath(os.path.join(base_dir, name))
        if full in self.dirs:
            return full, None
        parent, base = os.path.split(full)
        return (parent, base) if parent in self.dirs else None

    def dir_of(self, fd_text):
        fd, path = fd_arg(fd_text)
        if fd == "AT_FDCWD":
            return path or self.cwd
        d = self.fds.get(fd)
        if d is not None and d.dir_path is not None:
            return d.dir_path
        return path

    def new_inode(self, mode):
        self.new_inodes += 1
        ino = "new%d" % self.new_inodes
        self.size[ino] = 0
        self.mode0[ino] = mode & ~self.umask & 0o7777
        return ino

    def file_of(self, fd_text):
        fd, path = fd_arg(fd_text)
        d = self.fds.get(fd)
        if d is None and path is not None and os.path.dirname(path) in self.dirs:
            raise RecordError("a descriptor of a watched file opened before the trace: " + path)
        return d

    def add(self, kind, text, **fields):
        self.ops.append(Op(kind, text, index=len(self.ops), **fields))

    def entry(self, text, changes, needs=(), ino=None, over=False):
        """Names set (to an inode) or removed (None) in watched directories."""
        for d, name, target in changes:
            if target is None:
                self.dirs[d].pop(name, None)
            else:
                self.dirs[d][name] = target
        self.add("entry", text, changes=changes, needs=list(needs), ino=ino, over=over)

    def open_at(self, dir_text, args, result):
        name = string_arg(args[0]).decode("utf-8", "surrogateescape")
        flags = args[1]
        fd = result_value(result)
        if fd is None:
            return
        place = self.place_of(dir_text, name)
        self.fds.pop(fd, None)
        if place is None:
            return
        d, base = place
        if base is None:
            if "O_TMPFILE" in flags:
                mode = int(args[2], 8) if len(args) > 2 else 0o600
                ino = self.new_inode(mode)
                self.fds[fd] = Description(ino)
                self.add("meta", "openat(%s, O_TMPFILE) = %s" % (self.short(d, "."), ino),
                         ino=ino, what="create", value=None)
            else:
                self.fds[fd] = Description(dir_path=d)
            return
        ino = self.dirs[d].get(base)
        text = "openat(%s)" % self.short(d, base)
        if ino is None:
            if "O_CREAT" not in flags:
                raise RecordError("an open of a name the replay does not have: " + text)
            ino = self.new_inode(int(args[2], 8) if len(args) > 2 else 0o666)
            self.entry(text + " created", [(d, base, ino)], ino=ino)
        elif "O_TRUNC" in flags:
            self.size[ino] = 0
            self.add("meta", text + " truncated", ino=ino, what="size", value=0)
        self.fds[fd] = Description(ino, append="O_APPEND" in flags)

    def link_source(self, dir_text, name, flags):
        """The inode that a link names, and the entry it depends on."""
        m = re.match(r"^/proc/self/fd/(\d+)$", name)
        if m or (name == "" and "AT_EMPTY_PATH" in flags):
            desc = self.fds.get(int(m.group(1)) if m else fd_arg(dir_text)[0])
            return (desc.ino if desc else None), None
        place = self.place_of(self.dir_of(dir_text), name)
        if place is None:
            return None, None
        return self.dirs[place[0]].get(place[1]), place

    def take(self, name, args, result):
        """One completed call."""
        if "(INJECTED)" in result:
            self.injected.append("%s(%s) = %s" % (name, ", ".join(args)[:120], result))
        value = result_value(result)
        handler = getattr(self, "call_" + name, None)
        if handler is not None and value is not None:
            handler(args, value)
        elif name in UNREADABLE and value is not None:
            self.refuse_unreadable(name, args)

    def refuse_unreadable(self, name, args):
        descs = [a for a in args if FD_ARG.match(a)]
        if name == "mmap" and "MAP_SHARED" not in args[3]:
            return
        if name == "ioctl" and not re.search(r"FICLONE|FIDEDUPERANGE", args[1]):
            return
        for a in descs:
            if self.file_of(a) is not None:
                raise RecordError("%s on a watched file: the replay models plain writes only"
                                  % name)

    # The calls, by name.

    def call_openat(self, args, value):
        self.open_at(self.dir_of(args[0]), args[1:], "%d" % value)

    def call_open(self, args, value):
        self.open_at(None, args, "%d" % value)

    def call_creat(self, args, value):
        self.open_at(None, [args[0], "O_CREAT|O_TRUNC|O_WRONLY", args[1]], "%d" % value)

    def call_close(self, args, value):
        self.fds.pop(fd_arg(args[0])[0], None)

    def call_dup(self, args, value):
        self.fds[value] = self.fds.get(fd_arg(args[0])[0])

    def call_dup2(self, args, value):
        self.call_dup(args, value)

    call_dup3 = call_dup2

    def call_fcntl(self, args, value):
        if args[1].startswith("F_DUPFD"):
            self.call_dup(args, value)

    def call_lseek(self, args, value):
        desc = self.fds.get(fd_arg(args[0])[0])
        if desc is not None:
            desc.pos = value

    def call_read(self, args, value):
        desc = self.fds.get(fd_arg(args[0])[0])
        if desc is not None:
            desc.pos += value

    def write_at(self, desc, data, offset, text):
        if not data:
            return
        self.size[desc.ino] = max(self.size[desc.ino], offset + len(data))
        self.add("data", text, ino=desc.ino, offset=offset, data=data)

    def call_write(self, args, value):
        desc = self.file_of(args[0])
        if desc is None or desc.ino is None:
            return
        if desc.append:
            desc.pos = self.size[desc.ino]
        data = string_arg(args[1])[:value]
        self.write_at(desc, data, desc.pos, "write(%s, %d bytes at %d)" %
                      (desc.ino, len(data), desc.pos))
        desc.pos += len(data)

    def call_pwrite64(self, args, value):
        desc = self.file_of(args[0])
        if desc is None or desc.ino is None:
            return
        offset = int(args[3], 0)
        data = string_arg(args[1])[:value]
        self.write_at(desc, data, offset, "pwrite64(%s, %d bytes at %d)" %
                      (desc.ino, len(data), offset))

    def resize(self, ino, size, text):
        self.size[ino] = size
        self.add("meta", text, ino=ino, what="size", value=size)

    def call_ftruncate(self, args, value):
        desc = self.file_of(args[0])
        if desc is not None and desc.ino is not None:
            self.resize(desc.ino, int(args[1], 0), "ftruncate(%s, %s)" % (desc.ino, args[1]))

    def call_truncate(self, args, value):
        place = self.place_of(None, string_arg(args[0]).decode("utf-8", "surrogateescape"))
        if place is not None and place[0] in self.dirs and place[1] in self.dirs[place[0]]:
            ino = self.dirs[place[0]][place[1]]
            self.resize(ino, int(args[1], 0), "truncate(%s, %s)" % (ino, args[1]))

    def call_fallocate(self, args, value):
        desc = self.file_of(args[0])
        if desc is None or desc.ino is None:
            return
        if "PUNCH_HOLE" in args[1] or "ZERO_RANGE" in args[1] or "COLLAPSE" in args[1] \
                or "INSERT" in args[1]:
            raise RecordError("fallocate that changes the content: " + args[1])
        end = int(args[2], 0) + int(args[3], 0)
        if "KEEP_SIZE" not in args[1] and end > self.size[desc.ino]:
            self.resize(desc.ino, end, "fallocate(%s, to %d)" % (desc.ino, end))

    def chmod(self, ino, mode, text):
        self.add("meta", text, ino=ino, what="mode", value=mode & 0o7777)

    def call_fchmod(self, args, value):
        desc = self.file_of(args[0])
        if desc is not None and desc.ino is not None:
            self.chmod(desc.ino, int(args[1], 8), "fchmod(%s, %s)" % (desc.ino, args[1]))

    def call_fchmodat(self, args, value):
        place = self.place_of(self.dir_of(args[0]),
                              string_arg(args[1]).decode("utf-8", "surrogateescape"))
        if place is not None and place[1] in self.dirs[place[0]]:
            ino = self.dirs[place[0]][place[1]]
            self.chmod(ino, int(args[2], 8), "fchmodat(%s, %s)" % (ino, args[2]))

    def call_chmod(self, args, value):
        self.call_fchmodat(["AT_FDCWD"] + args, value)

    def call_fsync(self, args, value):
        desc = self.file_of(args[0])
        if desc is None:
            return
        if desc.dir_path is not None:
            self.add("dirsync", "fsync(%s)" % self.short(desc.dir_path, "."), dir=desc.dir_path)
        else:
            self.add("fsync", "fsync(%s)" % desc.ino, ino=desc.ino)

    call_fdatasync = call_fsync

    def call_syncfs(self, args, value):
        self.add("syncall", "syncfs")

    def call_sync(self, args, value):
        self.add("syncall", "sync")

    def call_linkat(self, args, value):
        ino, source = self.link_source(args[0], string_arg(args[1]).decode(
            "utf-8", "surrogateescape"), args[4] if len(args) > 4 else "")
        place = self.place_of(self.dir_of(args[2]),
                              string_arg(args[3]).decode("utf-8", "surrogateescape"))
        if place is None or ino is None:
            return
        self.entry("linkat(%s -> %s)" % (ino, self.short(*place)), [(place[0], place[1], ino)],
                   needs=[source] if source else [], ino=ino)

    def call_link(self, args, value):
        self.call_linkat(["AT_FDCWD", args[0], "AT_FDCWD", args[1]], value)

    def call_renameat2(self, args, value):
        old = self.place_of(self.dir_of(args[0]),
                            string_arg(args[1]).decode("utf-8", "surrogateescape"))
        new = self.place_of(self.dir_of(args[2]),
                            string_arg(args[3]).decode("utf-8", "surrogateescape"))
        if old is None and new is None:
            return
        if old is None or new is None:
            raise RecordError("a rename into or out of the watched directories")
        ino = self.dirs[old[0]].get(old[1])
        if len(args) > 4 and "RENAME_EXCHANGE" in args[4]:
            other = self.dirs[new[0]].get(new[1])
            self.entry("exchange(%s <-> %s)" % (self.short(*old), self.short(*new)),
                       [(old[0], old[1], other), (new[0], new[1], ino)], needs=[old, new],
                       ino=ino)
            return
        over = new[1] in self.dirs[new[0]]
        self.entry("rename(%s -> %s)" % (self.short(*old), self.short(*new)),
                   [(old[0], old[1], None), (new[0], new[1], ino)], needs=[old], ino=ino,
                   over=over)

    def call_renameat(self, args, value):
        self.call_renameat2(args, value)

    def call_rename(self, args, value):
        self.call_renameat2(["AT_FDCWD", args[0], "AT_FDCWD", args[1]], value)

    def call_unlinkat(self, args, value):
        place = self.place_of(self.dir_of(args[0]),
                              string_arg(args[1]).decode("utf-8", "surrogateescape"))
        if place is not None and place[1] is not None:
            self.entry("unlink(%s)" % self.short(*place), [(place[0], place[1], None)],
                       needs=[place])

    def call_unlink(self, args, value):
        self.call_unlinkat(["AT_FDCWD", args[0], "0"], value)


# Calls that would move a watched file's bytes past the record.
UNREADABLE = {"writev", "pwritev", "pwritev2", "copy_file_range", "sendfile", "splice",
              "mmap", "ioctl", "tee", "vmsplice"}

TRACED_CALLS = ("openat,open,creat,close,dup,dup2,dup3,fcntl,lseek,read,write,pwrite64,"
                "ftruncate,truncate,fallocate,fchmod,fchmodat,chmod,fsync,fdatasync,syncfs,"
                "sync,link,linkat,rename,renameat,renameat2,unlink,unlinkat,"
                + ",".join(sorted(UNREADABLE)))


# ---- The states a crash can leave ---------------------------------------------

METADATA_BOUND = 12  # strict: every choice up to this many free changes
LOSS_BOUND = 2  # beyond it: every choice that loses or keeps at most this many
PIECE_BOUND = 10  # every subset of up to this many pieces, or of this many runs


class Run:
    """The operations of a run, cut into what persists separately."""

    def __init__(self, snapshot, ops, recorder, classify):
        self.classify = classify
        self.initial_entries = {d: {n: f["ino"] for n, f in files.items()}
                                for d, files in snapshot.items()}
        self.initial = {}
        for files in snapshot.values():
            for f in files.values():
                self.initial[f["ino"]] = (bytes.fromhex(f["data"]), f["mode"])
        for ino, mode in recorder.mode0.items():
            self.initial[ino] = (b"", mode)
        self.ops = ops
        self.metadata = [op for op in ops if op.kind in ("entry", "meta")]
        self.pieces = []  # (piece id, op index, inode, offset, bytes)
        self.events = {}  # inode -> its metadata ops and pieces, in order
        for op in ops:
            if op.kind == "data":
                for start in range(op.offset - op.offset % PIECE, op.offset + len(op.data), PIECE):
                    lo = max(start, op.offset)
                    hi = min(start + PIECE, op.offset + len(op.data))
                    piece = ("p%d" % len(self.pieces), op.index, op.ino, lo,
                             op.data[lo - op.offset : hi - op.offset])
                    self.pieces.append(piece)
                    # ("data", piece id, op index, inode, offset, bytes)
                    self.events.setdefault(op.ino, []).append(("data",) + piece)
            elif op.kind == "meta":
                self.events.setdefault(op.ino, []).append(
                    ("meta", op.index, op.index, op.what, op.value))
        self.needs = self.causal_needs()
        self.dependents = {i: set() for i in self.needs}
        for i, wanted in self.needs.items():
            for j in wanted:
                self.dependents[j].add(i)
        self.contents = {}
        self.options_memo = {}
        # The pieces a sync made lasting by each crash point, and those a
        # rename over a name carries.
        self.synced_by = [frozenset()]
        done = set()
        for op in ops:
            if op.kind == "fsync":
                done |= {p[0] for p in self.pieces if p[2] == op.ino and p[1] < op.index}
            elif op.kind == "syncall":
                done |= {p[0] for p in self.pieces if p[1] < op.index}
            self.synced_by.append(frozenset(done))
        self.carried = {m.index: frozenset(p[0] for p in self.pieces
                                           if p[2] == m.ino and p[1] < m.index)
                        for m in self.metadata if m.kind == "entry" and m.over}

    def causal_needs(self):
        """The operations each one cannot persist without: a directory
        operation needs the last earlier one on each name it reads or sets.
        An inode change needs nothing: any may be lost on its own."""
        last_on_entry, needs = {}, {}
        for op in self.metadata:
            wanted = set()
            if op.kind == "entry":
                for d, name, _ in op.changes:
                    if (d, name) in last_on_entry:
                        wanted.add(last_on_entry[(d, name)])
                for place in op.needs:
                    if place in last_on_entry:
                        wanted.add(last_on_entry[place])
                for d, name, _ in op.changes:
                    last_on_entry[(d, name)] = op.index
            needs[op.index] = wanted
        return needs

    def entries_after(self, persisted):
        entries = {d: dict(names) for d, names in self.initial_entries.items()}
        for op in self.metadata:
            if op.kind == "entry" and op.index in persisted:
                for d, name, target in op.changes:
                    if target is None:
                        entries[d].pop(name, None)
                    else:
                        entries[d][name] = target
        return entries

    def bytes_of(self, ino, done):
        """An inode's bytes and mode with the events in `done` applied."""
        data, mode = self.initial.get(ino, (b"", 0))
        data = bytearray(data)
        for e in self.events.get(ino, ()):
            if e[1] not in done:
                continue
            if e[0] == "meta" and e[3] == "size":
                del data[e[4]:]
                data.extend(bytes(e[4] - len(data)))
            elif e[0] == "meta" and e[3] == "mode":
                mode = e[4]
            elif e[0] == "data":
                offset, piece = e[4], e[5]
                if len(data) < offset:
                    data.extend(bytes(offset - len(data)))
                data[offset : offset + len(piece)] = piece
        return bytes(data), mode

    def content_of(self, ino, done):
        """(label, mode) of an inode with the events in `done` applied."""
        key = (ino, done)
        if key not in self.contents:
            data, mode = self.bytes_of(ino, done)
            self.contents[key] = (self.classify(data), mode)
        return self.contents[key]

    def inode_options(self, ino, crash, persisted, lasting):
        """What an inode can hold at a crash point, its metadata and lasting
        pieces given: each distinct (kind of content, mode) the subsets of
        its other pieces give, with one subset that gives it."""
        events = [e for e in self.events.get(ino, ()) if e[2] < crash]
        meta = frozenset(e[1] for e in events if e[0] == "meta" and e[1] in persisted)
        fixed = frozenset(e[1] for e in events if e[0] == "data" and e[1] in lasting)
        free = tuple(e[1] for e in events if e[0] == "data" and e[1] not in lasting)
        key = (ino, meta, fixed, free)
        if key not in self.options_memo:
            options = {}
            for chosen in piece_subsets(free):
                done = meta | fixed | chosen
                label, mode = self.content_of(ino, done)
                options.setdefault((kind_of(label), mode), (label, done))
            self.options_memo[key] = [(k, v[0], v[1]) for k, v in options.items()]
        return self.options_memo[key]

    def states(self, crash, persisted, lasting):
        """Every state with this metadata and these lasting pieces: for each
        name, (kind of content, mode); and for each name its inode and the
        events applied to it, to rebuild it."""
        entries = self.entries_after(persisted)
        names = [((d, name), ino) for d, found in entries.items() for name, ino in found.items()]
        inodes = sorted({ino for _, ino in names}, key=str)
        choices = [self.inode_options(ino, crash, persisted, lasting) for ino in inodes]
        for picked in itertools.product(*choices):
            by_inode = dict(zip(inodes, picked))
            state = {place: by_inode[ino][0] for place, ino in names}
            labels = {place: (by_inode[ino][1], by_inode[ino][0][1]) for place, ino in names}
            built = {place: (ino, by_inode[ino][2]) for place, ino in names}
            yield state, labels, built


def kind_of(label):
    """What the checks tell apart of a content: its known name, or other
    bytes with or without an option record."""
    return label if isinstance(label, str) else label[:2]


def piece_subsets(free):
    """Every subset of the pieces, or of PIECE_BOUND runs of them."""
    if len(free) <= PIECE_BOUND:
        groups = [(p,) for p in free]
    else:
        cuts = [len(free) * k // PIECE_BOUND for k in range(PIECE_BOUND + 1)]
        groups = [free[cuts[k] : cuts[k + 1]] for k in range(PIECE_BOUND)]
    for r in range(len(groups) + 1):
        for chosen in itertools.combinations(groups, r):
            yield frozenset(p for group in chosen for p in group)


def closure(ops, links):
    result, todo = set(), list(ops)
    while todo:
        i = todo.pop()
        if i not in result:
            result.add(i)
            todo.extend(links[i])
    return result


def touches_dir(op, d):
    return any(change[0] == d for change in op.changes)


def covered_by(op, m):
    """Whether the sync `op` persists the metadata operation `m` before it:
    a directory's sync its entries there, a file's its inode changes, a
    sync of everything all."""
    if op.kind == "syncall":
        return True
    if op.kind == "dirsync":
        return m.kind == "entry" and touches_dir(m, op.dir)
    return op.kind == "fsync" and m.kind == "meta" and m.ino == op.ino


def lasting_pieces(run, crash, persisted):
    """Pieces made lasting by a sync of their file or of everything before
    the crash, or carried by a rename over a name that persisted."""
    done = set(run.synced_by[crash])
    for index, pieces in run.carried.items():
        if index < crash and index in persisted:
            done |= pieces
    return frozenset(done)


def ordered_states(run, crash):
    """(persisted metadata, lasting pieces) under ext4 data=ordered."""
    metadata = [op for op in run.metadata if op.index < crash]
    least, inode_synced = 0, set()
    for op in run.ops[:crash]:
        if op.kind not in ("syncall", "dirsync", "fsync"):
            continue
        for at, m in enumerate(metadata):
            if m.index >= op.index:
                break
            if covered_by(op, m):
                if op.kind == "fsync":
                    inode_synced.add(m.index)
                else:
                    least = max(least, at + 1)
    for length in range(least, len(metadata) + 1):
        persisted = frozenset(m.index for m in metadata[:length]) | inode_synced
        yield persisted, lasting_pieces(run, crash, persisted)


def strict_states(run, crash):
    """(persisted metadata, lasting pieces) where only syncs hold."""
    metadata = [op for op in run.metadata if op.index < crash]
    forced = set()
    for op in run.ops[:crash]:
        if op.kind in ("syncall", "dirsync", "fsync"):
            forced |= {m.index for m in metadata if m.index < op.index and covered_by(op, m)}
    forced = closure(forced, run.needs)
    free = sorted({m.index for m in metadata} - forced)
    for persisted in metadata_choices(forced, free, run):
        yield persisted, lasting_pieces(run, crash, persisted)


def metadata_choices(forced, free, run):
    """The causally closed choices among the free operations, within the
    bounds (see the module's text)."""
    seen = set()
    free_set = set(free)
    if len(free) <= METADATA_BOUND:
        candidates = (forced | set(c) for r in range(len(free) + 1)
                      for c in itertools.combinations(free, r))
    else:
        lost = (forced | (free_set - closure(c, run.dependents))
                for r in range(LOSS_BOUND + 1) for c in itertools.combinations(free, r))
        kept = (forced | (closure(c, run.needs) & (free_set | forced))
                for r in range(LOSS_BOUND + 1) for c in itertools.combinations(free, r))
        candidates = itertools.chain(lost, kept)
    for chosen in candidates:
        persisted = frozenset(chosen)
        if persisted in seen:
            continue
        seen.add(persisted)
        if all(run.needs[i] <= persisted for i in persisted):
            yield persisted


# ---- What a user finds after the reboot --------------------------------------

KEPT_FORM = r"[A-Za-z0-9]{6}"
RECORD_LINE = re.compile(rb"</option>[ \t\r\x0b\x0c]*(?:\n|$)")


def common_prefix_length(a, b):
    """By halves, with the slices compared in C."""
    low, high = 0, min(len(a), len(b))
    while low < high:
        middle = (low + high + 1) // 2
        if a[low:middle] == b[low:middle]:
            low = middle
        else:
            high = middle - 1
    return low


class Replaced:
    """A file the run replaces (a code file, or OUT): its name, what it
    held (None where it did not exist), what it is to hold, how, and its
    backup."""

    def __init__(self, name, old, new, method, mode_old, mode_new, backup=None, older=None):
        self.name, self.old, self.new, self.method = name, old, new, method
        self.mode_old, self.mode_new = mode_old, mode_new
        self.backup, self.older = backup, older


class Expectation:
    """The promises, for the run's files. Contents are compared by the
    labels classify gives them: 'codes of NAME', 'conversion of NAME',
    'older NAME', 'old NAME' (what OUT held), or a tuple ('other',
    holds an option record, length, bytes the same as the first known
    conversion) for any other bytes."""

    def __init__(self, layout, snapshot):
        self.work = os.path.realpath(layout["work"])
        self.copy_dirs = [os.path.realpath(d) for d in layout.get("copy_dirs", [])]
        self.refused = layout.get("refused", False)
        files = snapshot[self.work]
        self.known = []
        self.replaced, self.untouched, self.names = [], [], set(layout.get("others", []))
        new_mode = 0o666 & ~layout.get("umask", 0o022)
        out = layout.get("out")
        conversions = []
        for f in layout["files"]:
            name = f["name"]
            codes = self.add_known("codes of " + name, bytes.fromhex(files[name]["data"]))
            with open(f["conversion"], "rb") as text:
                conversion = self.add_known("conversion of " + name, text.read())
            conversions.append(conversion)
            self.names.add(name)
            if out:
                self.untouched.append((name, codes))
                continue
            self.replaced.append(self.replaced_file(
                name, codes, conversion, f.get("method", "rename"), files[name]["mode"],
                files[name]["mode"], f.get("backup"), files))
        if out:
            name = out["name"]
            old = None
            if name in files:
                old = self.add_known("old " + name, bytes.fromhex(files[name]["data"]))
            mode = files[name]["mode"] if name in files else new_mode
            self.names.add(name)
            self.replaced.append(self.replaced_file(name, old, conversions[0],
                                                    out.get("method", "rename"), mode, mode,
                                                    out.get("backup"), files))
        self.first_conversion = next(data for label, data in self.known
                                     if label == conversions[0])

    def add_known(self, label, data):
        """The label `data` is known by: that of an earlier content of the
        same bytes, or `label`."""
        for known, content in self.known:
            if content == data:
                return known
        self.known.append((label, data))
        return label

    def replaced_file(self, name, old, new, method, mode_old, mode_new, backup, files):
        older = None
        if backup:
            self.names.add(backup)
            if backup in files:
                older = self.add_known("older " + backup, bytes.fromhex(files[backup]["data"]))
        return Replaced(name, old, new, method, mode_old, mode_new, backup, older)

    def classify(self, data):
        for label, content in self.known:
            if data == content:
                return label
        same = common_prefix_length(data, self.first_conversion)
        return ("other", bool(RECORD_LINE.search(data)), len(data), same)

    @staticmethod
    def describe(label):
        if label is None:
            return "nothing"
        if isinstance(label, str):
            return label
        if len(label) == 2:
            return "other bytes (%s)" % ("with option records" if label[1] else
                                         "no option record")
        return "%d bytes, neither codes nor conversion (the conversion's first %d; %s)" % (
            label[2], label[3], "with option records" if label[1] else "no option record")

    def kept(self, state, base, wanted):
        """Whether a kept name of `base` (.BASE.XXXXXX beside it, or
        BASE.XXXXXX in a copy's directory) holds `wanted`."""
        beside = re.compile(r"^\.%s\.%s$" % (re.escape(base), KEPT_FORM))
        away = re.compile(r"^%s\.%s$" % (re.escape(base), KEPT_FORM))
        for (d, name), (held, _) in state.items():
            if held != wanted:
                continue
            if d == self.work and beside.match(name):
                return True
            if d in self.copy_dirs and away.match(name):
                return True
        return False

    def stray_names(self, state):
        """Names that are neither the user's nor of a kept form."""
        stems = [r.name for r in self.replaced] + [r.backup for r in self.replaced if r.backup]
        found = []
        for (d, name) in state:
            if d == self.work and name in self.names:
                continue
            if d == self.work:
                forms = [r"\.%s\.%s" % (re.escape(stem), KEPT_FORM) for stem in stems]
            else:
                forms = [r"%s\.%s" % (re.escape(r.name), KEPT_FORM) for r in self.replaced]
            if not any(re.match("^%s$" % form, name) for form in forms):
                found.append("a name of no kept form: " + os.path.join(d, name))
        return found

    def problems(self, state):
        """What breaks a promise in one state."""
        found = self.stray_names(state)
        for name, codes in self.untouched:
            held = state.get((self.work, name), (None, 0))[0]
            if held != codes:
                found.append("%s holds %s" % (name, self.describe(held)))
        for r in self.replaced:
            found += self.file_problems(state, r)
        return found

    def file_problems(self, state, r):
        got = state.get((self.work, r.name))
        if got is None:
            return [] if r.old is None else [r.name + " is gone"]
        held, mode = got
        found = []
        in_place = r.method == "in_place"
        if held not in (r.old, r.new) and not (in_place and self.kept(state, r.name, r.new)):
            found.append("%s holds %s, and no kept name holds the whole conversion"
                         % (r.name, self.describe(held)))
        want = r.mode_new if held == r.new else r.mode_old
        if mode != want:
            found.append("%s has mode %04o, not %04o" % (r.name, mode, want))
        if r.backup:
            found += self.backup_problems(state, r, held)
        return found

    def backup_problems(self, state, r, held):
        """The backup holds the older backup (or nothing) or the codes,
        whatever the moment; once the file changed, the codes, or (for an
        instant) a kept name does: in place the backup's copy, by rename the
        name the new file had before it swapped with the old."""
        found = []
        backup = state.get((self.work, r.backup), (None, 0))[0]
        if backup not in (r.older, r.old):
            found.append("%s holds %s" % (r.backup, self.describe(backup)))
        if held != r.old and backup != r.old and not self.kept(
                state, r.backup if r.method == "in_place" else r.name, r.old):
            found.append("%s holds %s, but %s holds %s" % (
                r.name, self.describe(held), r.backup, self.describe(backup)))
        if r.older and held == r.old and backup != r.older and not self.kept(
                state, r.backup, r.older):
            found.append("%s holds %s, and the older backup is lost (%s holds %s)"
                         % (r.name, self.describe(held), r.backup, self.describe(backup)))
        return found

    def end_problems(self, state, final, exit_status):
        """What breaks a promise once the run has ended: all it did is on
        disk where it ended with status 0; a refused run leaves every file
        with what it held, and its backup as it was."""
        if exit_status == 0:
            return [] if state == final else [
                "the run ended with status 0, and not all it did is on disk"]
        if not self.refused:
            return []
        found = []
        for r in self.replaced:
            held = state.get((self.work, r.name), (None, 0))[0]
            backup = state.get((self.work, r.backup), (None, 0))[0] if r.backup else None
            if held != r.old or backup != r.older:
                found.append("the run was refused, and %s holds %s, %s %s" % (
                    r.name, self.describe(held), r.backup, self.describe(backup)))
        return found

    def expected_sights(self):
        """The (name, content) pairs the states of a run must show."""
        sights = set()
        for r in self.replaced:
            if self.refused:
                continue
            sights |= {(r.name, r.new)} | ({(r.name, r.old)} if r.old else set())
            if r.backup and r.old:
                sights.add((r.backup, r.old))
        return sights


def describe_state(labels, expectation):
    top = os.path.dirname(expectation.work)
    return "\n".join("    %s: %s, mode %04o" % (
        os.path.relpath(os.path.join(d, name), top), expectation.describe(held), mode)
        for (d, name), (held, mode) in sorted(labels.items()))


def crash_point_text(run, crash):
    if crash == 0:
        return "before the first operation"
    return "after operation %d of %d, %s" % (crash, len(run.ops), run.ops[crash - 1].text)


# ---- The next run over a state -------------------------------------------------


class Rerun:
    """The next run over each distinct state: rebuilt in a fresh directory
    tree (every watched directory, each inode once, its other names as
    links), the binary run there plain and with -b, and the outcome checked
    as a user would see it."""

    def __init__(self, layout, run, expectation):
        self.binary = layout["rerun"]["binary"]
        self.runs = layout["rerun"]["runs"]
        self.temp_dir = os.path.realpath(layout["rerun"]["temp_dir"])
        self.run = run
        self.expectation = expectation
        self.done = {}
        self.violating = 0
        self.reports = []

    def check(self, built, labels, shown):
        key = frozenset((place, ino, labels[place][0] if isinstance(labels[place][0], str)
                         else labels[place][0][:2], labels[place][1])
                        for place, (ino, _) in built.items())
        if key in self.done:
            return
        problems = []
        for arguments in self.runs:
            problems += ["next run %s: %s" % (" ".join(arguments) or "plain", p)
                         for p in self.check_one(built, arguments)]
        self.done[key] = bool(problems)
        if problems:
            self.violating += 1
            if len(self.reports) < shown:
                self.reports.append("  %s\n%s" % ("\n  ".join(problems),
                                                  describe_state(labels, self.expectation)))

    def build(self, root, built):
        """The state on disk under `root`; the directory of each watched one."""
        where = {}
        for at, d in enumerate(sorted({d for d, _ in built})):
            where[d] = os.path.join(root, "d%d" % at)
            os.mkdir(where[d])
        first = {}
        for (d, name), (ino, done) in sorted(built.items(), key=lambda item: item[0]):
            path = os.path.join(where[d], name)
            if ino in first:
                os.link(first[ino], path)
                continue
            data, mode = self.run.bytes_of(ino, done)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, mode)
            first[ino] = path
        for d in self.run.initial_entries:
            if d not in where:
                where[d] = os.path.join(root, "d%d" % len(where))
                os.mkdir(where[d])
        return where

    @staticmethod
    def look(where):
        """Every name in the rebuilt directories: (inode, bytes)."""
        seen = {}
        for d, path in where.items():
            for name in os.listdir(path):
                st = os.lstat(os.path.join(path, name))
                with open(os.path.join(path, name), "rb") as f:
                    seen[(d, name)] = (st.st_ino, f.read())
        return seen

    def check_one(self, built, arguments):
        e = self.expectation
        with tempfile.TemporaryDirectory(prefix="rerun.") as root:
            where = self.build(root, built)
            before = self.look(where)
            names = [r.name for r in e.replaced]
            done = subprocess.run([self.binary] + arguments + names, cwd=where[e.work],
                                  env=dict(os.environ, TMPDIR=where.get(self.temp_dir, root)),
                                  stdin=subprocess.DEVNULL, capture_output=True)
            after = self.look(where)
        changed = {place for place in set(before) | set(after)
                   if before.get(place, (0, None))[1] != after.get(place, (0, None))[1]}
        return self.judge(before, after, changed, done, "-b" in arguments)

    def judge(self, before, after, changed, done, backup):
        """What breaks a promise in the next run's outcome. A file that held
        its codes is converted (with -b, its codes in FILE~), and a name of
        it that is a backup's keeps the codes; a file that held anything
        else is refused and changes nothing; the run's status says whether
        all were converted; nothing else changes. With -b, a run refused
        whole (status 2) that changed nothing is sound too."""
        e = self.expectation
        found = []
        held = {r.name: e.classify(before.get((e.work, r.name), (0, b""))[1]) for r in e.replaced}
        convertible = [r for r in e.replaced if held[r.name] == r.old]
        if backup and done.returncode == 2 and not changed:
            return found
        if (done.returncode == 0) != (len(convertible) == len(e.replaced)):
            found.append("status %d, and %d of %d files held their codes (%s)" % (
                done.returncode, len(convertible), len(e.replaced),
                done.stderr.decode("utf-8", "replace").strip()))
        allowed = set()
        for r in convertible:
            place = (e.work, r.name)
            now = e.classify(after.get(place, (0, b""))[1])
            if now != r.new:
                found.append("%s holds %s" % (r.name, e.describe(now)))
            allowed.add(place)
            if backup:
                allowed.add((e.work, r.name + "~"))
                if after.get((e.work, r.name + "~"), (0, None))[1] != before[place][1]:
                    found.append("%s~ does not hold the codes" % r.name)
            # The other names of the file share its conversion, but for a
            # backup's (its own, or a hidden one), which keeps the codes.
            for other, (ino, data) in before.items():
                if ino != before[place][0] or other == place:
                    continue
                if self.is_backup_name(other[1], r.name):
                    if after.get(other, (0, None))[1] != data:
                        found.append("%s no longer holds the codes" % other[1])
                else:
                    allowed.add(other)
        for place in sorted(changed - allowed):
            found.append("%s changed (it held %s)" % (
                os.path.relpath(os.path.join(*place), e.work),
                e.describe(e.classify(before[place][1])) if place in before else "nothing"))
        return found

    @staticmethod
    def is_backup_name(name, base):
        return name == base + "~" or re.match(
            r"^\.%s~\.%s$" % (re.escape(base), KEPT_FORM), name) is not None


def check_model(name, states_of, run, expectation, final, exit_status, shown, rerun, seen_sights):
    """Every state of the model at every crash point, checked; the first
    `shown` violating ones printed."""
    seen, bad, reports = set(), 0, []
    for crash in range(len(run.ops) + 1):
        for persisted, lasting in states_of(run, crash):
            for state, labels, built in run.states(crash, persisted, lasting):
                key = (crash, frozenset((place, built[place][0], held)
                                        for place, held in state.items()))
                if key in seen:
                    continue
                seen.add(key)
                seen_sights |= {(place[1], held) for place, (held, _) in state.items()}
                problems = expectation.problems(state)
                if crash == len(run.ops):
                    problems += expectation.end_problems(state, final, exit_status)
                if problems:
                    bad += 1
                    if len(reports) < shown:
                        reports.append("%s model, crash %s:\n  %s\n%s" % (
                            name, crash_point_text(run, crash), "\n  ".join(problems),
                            describe_state(labels, expectation)))
                if rerun is not None:
                    rerun.check(built, labels, shown)
    print("%s: %d states, %d violating" % (name, len(seen), bad))
    for report in reports:
        print(report)
    return len(seen), bad


def check(args):
    with open(args.before) as f:
        snapshot = json.load(f)
    with open(args.layout) as f:
        layout = json.load(f)
    expectation = Expectation(layout, snapshot)
    recorder = Recorder(snapshot, layout["work"], layout.get("umask", 0o022))
    for _, name, call_args, result in read_calls(args.trace):
        recorder.take(name, call_args, result)
    run = Run(snapshot, recorder.ops, recorder, expectation.classify)
    for line in recorder.injected:
        print("not done (injected): " + line)
    everything = frozenset(op.index for op in run.metadata)
    all_pieces = frozenset(p[0] for p in run.pieces)
    final = {place: (kind_of(run.content_of(ino, everything | all_pieces)[0]),
                     run.content_of(ino, everything | all_pieces)[1])
             for d, names in run.entries_after(everything).items()
             for place, ino in (((d, n), i) for n, i in names.items())}
    real = {(d, n): (kind_of(expectation.classify(bytes.fromhex(f["data"]))), f["mode"])
            for d, files in take_snapshot(sorted(snapshot)).items() for n, f in files.items()}
    if real != final:
        raise RecordError("the replay does not end where the run left the files:\n%s\n"
                          "and the run left:\n%s" % (describe_state(final, expectation),
                                                       describe_state(real, expectation)))
    print("%d operations on the watched files" % len(run.ops))
    initial = {(d, n): (kind_of(expectation.classify(bytes.fromhex(f["data"]))), f["mode"])
               for d, files in snapshot.items() for n, f in files.items()}
    if expectation.refused and real != initial:
        print("the refused run left its files otherwise than they were:\n%s"
              % describe_state(real, expectation))
    rerun = Rerun(layout, run, expectation) if layout.get("rerun") else None
    sights = set()
    results = []
    for model, states_of in (("ordered", ordered_states), ("strict", strict_states)):
        results += check_model(model, states_of, run, expectation, final, args.exit_status,
                               args.show, rerun, sights)
    unseen = sorted(expectation.expected_sights() - sights, key=str)
    for name, label in unseen:
        print("no state shows %s holding %s" % (name, expectation.describe(label)))
    reruns = (len(rerun.done), rerun.violating) if rerun else (0, 0)
    if rerun:
        print("next runs: %d states, %d violating" % reruns)
        for report in rerun.reports:
            print(report)
    refused_left = int(expectation.refused and real != initial)
    print("result ordered=%d/%d strict=%d/%d reruns=%d/%d unseen=%d refused_left=%d"
          % tuple(results + list(reruns) + [len(unseen), refused_left]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    shot = commands.add_parser("snapshot")
    shot.add_argument("dirs", nargs="+")
    commands.add_parser("calls")
    run = commands.add_parser("check")
    run.add_argument("--trace", required=True)
    run.add_argument("--before", required=True, help="the snapshot taken before the run")
    run.add_argument("--layout", required=True,
                     help="the run's files and what it promises, as JSON")
    run.add_argument("--exit-status", type=int, required=True)
    run.add_argument("--show", type=int, default=3, help="violating states shown per model")
    args = parser.parse_args()
    try:
        if args.command == "snapshot":
            json.dump(take_snapshot(args.dirs), sys.stdout)
        elif args.command == "calls":
            print(TRACED_CALLS)
        else:
            check(args)
    except RecordError as error:
        print("crash_replay: the record cannot be replayed: %s" % error)
        sys.exit(2)


if __name__ == "__main__":
    main()
