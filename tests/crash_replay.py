#!/usr/bin/env python3
"""crash_replay: what a power cut can leave of a traced run of code2option.

A run recorded with `strace -f -y -xx -s N` is turned into logical
operations on inodes and directory entries (an O_TMPFILE file is an inode
without a name until it is linked). At every crash point, each on-disk state
that one of two models allows is rebuilt in memory:

  ordered  ext4 data=ordered: directory operations, truncation and creation
           persist in program order; data persists in 4 KiB pieces in any
           order unless the file was synced; a file's fsync persists its data
           and its earlier metadata, a directory's fsync its entries, syncfs
           everything; a rename over a name carries the data written before it.
  strict   anything that no sync covers may be lost, keeping only causal
           order (an entry is made before it is renamed or removed, a file's
           metadata in its own order); a file's fsync persists no name.

Each state is then looked at as a user would after a reboot (see
check_state). Two commands:

  crash_replay.py snapshot DIR...      the directories' files as JSON, taken
                                       before the run
  crash_replay.py check OPTIONS        replays the trace and checks the states

`check` prints a line per model and the first violating states, and ends
with "result ordered=STATES/VIOLATING strict=STATES/VIOLATING". It exits
with 2 when the record cannot be read soundly: a call it does not model on
a watched file, a string strace cut short, or a replay that does not end
where the run left the directories.
"""
import argparse
import hashlib
import itertools
import json
import os
import random
import re
import stat
import sys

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
        if len(args) > 4 and "EXCHANGE" in args[4]:
            raise RecordError("renameat2 with RENAME_EXCHANGE")
        ino = self.dirs[old[0]].get(old[1])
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
        self.memo = {}

    def causal_needs(self):
        """For the strict model: the operations each one cannot persist without."""
        last_on_entry, last_on_inode, needs = {}, {}, {}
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
            else:
                if op.ino in last_on_inode:
                    wanted.add(last_on_inode[op.ino])
                last_on_inode[op.ino] = op.index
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

    def content_of(self, ino, crash, persisted, pieces):
        """What an inode holds on disk, as `classify` names its bytes, and its
        mode."""
        done = frozenset(e[1] for e in self.events.get(ino, ())
                         if e[2] < crash and e[1] in (persisted if e[0] == "meta" else pieces))
        key = (ino, done)
        if key not in self.memo:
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
            self.memo[key] = (self.classify(bytes(data)), mode)
        return self.memo[key]

    def visible(self, crash, persisted, pieces):
        """Every name in the watched directories: (bytes, mode)."""
        entries = self.entries_after(persisted)
        return {(d, name): self.content_of(ino, crash, persisted, pieces)
                for d, names in entries.items() for name, ino in names.items()}


def piece_choices(free, rng):
    """Subsets of the pieces that no sync covers: none and all, every
    prefix and suffix, each piece alone and each left out (at evenly spaced
    places where there are many), and seeded random subsets."""
    n = len(free)
    if n == 0:
        return [frozenset()]
    ids = [p[0] for p in free]
    everything = frozenset(ids)
    cuts = range(1, n) if n <= 48 else sorted({n * k // 32 for k in range(1, 32)})
    alone = range(n) if n <= 48 else sorted(set(list(range(8)) + list(range(n - 8, n)) +
                                                rng.sample(range(n), 8)))
    choices = {frozenset(), everything}
    for c in cuts:
        choices.add(frozenset(ids[:c]))
        choices.add(frozenset(ids[c:]))
    for k in alone:
        choices.add(frozenset([ids[k]]))
        choices.add(everything - {ids[k]})
    for _ in range(16):
        choices.add(frozenset(i for i in ids if rng.random() < 0.5))
    return sorted(choices, key=lambda s: (len(s), sorted(s)))


def metadata_subsets(forced, free, needs, rng):
    """The strict model's persisted metadata: the forced operations and any
    causally closed choice among the free ones (all of them up to 12 free,
    else seeded random ones and every prefix)."""
    free = sorted(free)
    if len(free) <= 12:
        candidates = (set(c) for r in range(len(free) + 1)
                      for c in itertools.combinations(free, r))
    else:
        picks = [set(free[:c]) for c in range(len(free) + 1)]
        picks += [set(i for i in free if rng.random() < 0.5) for _ in range(256)]
        candidates = iter(picks)
    seen = set()
    for chosen in candidates:
        persisted = frozenset(forced | chosen)
        if persisted in seen:
            continue
        seen.add(persisted)
        if all(needs[i] <= persisted for i in persisted):
            yield persisted


def closure(ops, needs):
    result, todo = set(), list(ops)
    while todo:
        i = todo.pop()
        if i not in result:
            result.add(i)
            todo.extend(needs[i])
    return result


def touches_dir(op, d):
    return any(change[0] == d for change in op.changes)


def names_inode(op, ino):
    return op.kind == "entry" and any(change[2] == ino for change in op.changes)


def synced_pieces(run, crash):
    """Pieces made lasting by a file's sync or a sync of everything before
    the crash."""
    done = set()
    for op in run.ops[:crash]:
        if op.kind == "fsync":
            done |= {p[0] for p in run.pieces if p[2] == op.ino and p[1] < op.index}
        elif op.kind == "syncall":
            done |= {p[0] for p in run.pieces if p[1] < op.index}
    return done


def ordered_states(run, crash, rng):
    """(persisted metadata, persisted pieces) under ext4 data=ordered."""
    metadata = [op for op in run.metadata if op.index < crash]
    least = 0
    for op in run.ops[:crash]:
        for at, m in enumerate(metadata):
            if m.index >= op.index:
                break
            if (op.kind == "syncall"
                    or (op.kind == "dirsync" and m.kind == "entry" and touches_dir(m, op.dir))
                    or (op.kind == "fsync" and (getattr(m, "ino", None) == op.ino
                                                and m.kind == "meta" or names_inode(m, op.ino)))):
                least = max(least, at + 1)
    synced = synced_pieces(run, crash)
    for length in range(least, len(metadata) + 1):
        persisted = frozenset(m.index for m in metadata[:length])
        carried = set(synced)
        for m in metadata[:length]:
            if m.kind == "entry" and m.over:
                carried |= {p[0] for p in run.pieces if p[2] == m.ino and p[1] < m.index}
        yield from with_pieces(run, crash, persisted, carried, rng)


def strict_states(run, crash, rng):
    """(persisted metadata, persisted pieces) where only syncs hold."""
    metadata = [op for op in run.metadata if op.index < crash]
    forced = set()
    for op in run.ops[:crash]:
        for m in metadata:
            if m.index >= op.index:
                break
            if (op.kind == "syncall"
                    or (op.kind == "dirsync" and m.kind == "entry" and touches_dir(m, op.dir))
                    or (op.kind == "fsync" and m.kind == "meta" and m.ino == op.ino)):
                forced.add(m.index)
    forced = closure(forced, run.needs)
    free = {m.index for m in metadata} - forced
    synced = synced_pieces(run, crash)
    for persisted in metadata_subsets(forced, free, run.needs, rng):
        yield from with_pieces(run, crash, persisted, synced, rng)


def with_pieces(run, crash, persisted, lasting, rng):
    named = set()
    for names in run.entries_after(persisted).values():
        named |= set(names.values())
    free = [p for p in run.pieces if p[1] < crash and p[0] not in lasting and p[2] in named]
    fixed = frozenset(p[0] for p in run.pieces if p[1] < crash and p[0] in lasting)
    for chosen in piece_choices(free, rng):
        yield persisted, fixed | chosen


# ---- What a user finds after the reboot --------------------------------------

KEPT_FORM = r"[A-Za-z0-9]{6}"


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


class Expectation:
    """The promises, for the run's mode. Contents are compared by the names
    classify gives them: 'codes', 'conversion', 'older', 'old OUT', or a
    tuple for any other bytes."""

    def __init__(self, args, snapshot):
        self.work = os.path.realpath(args.cwd)
        self.copy_dirs = [os.path.realpath(d) for d in args.copy_dir]
        self.file = args.file
        self.method = args.method
        files = snapshot[self.work]
        self.mode = files[self.file]["mode"]
        with open(args.conversion, "rb") as f:
            conversion = f.read()
        self.backup = args.backup
        self.out = args.out
        self.known = [("codes", bytes.fromhex(files[self.file]["data"])),
                      ("conversion", conversion)]
        self.has_older = bool(self.backup and self.backup in files)
        if self.has_older:
            self.known.append(("older", bytes.fromhex(files[self.backup]["data"])))
        self.old_out_mode = None
        if self.out and self.out in files:
            self.known.append(("old OUT", bytes.fromhex(files[self.out]["data"])))
            self.old_out_mode = files[self.out]["mode"]
        self.new_mode = 0o666 & ~args.umask
        self.names = {self.file, *(args.other or [])} | (
            {self.backup} if self.backup else set()) | ({self.out} if self.out else set())

    def classify(self, data):
        for token, content in self.known:
            if data == content:
                return token
        same = common_prefix_length(data, self.known[1][1])
        return ("other", len(data), same, hashlib.sha256(data).hexdigest())

    @staticmethod
    def label(token):
        if token is None:
            return "nothing"
        if isinstance(token, str):
            return {"codes": "the codes", "conversion": "the whole conversion",
                    "older": "the older backup", "old OUT": "what OUT held"}[token]
        return "%d bytes, neither codes nor conversion (the conversion's first %d)" % token[1:3]

    def kept(self, state, base, token):
        """Whether a kept name of `base` (.BASE.XXXXXX beside it, or
        BASE.XXXXXX in a copy's directory) holds `token`."""
        beside = re.compile(r"^\." + re.escape(base) + r"\." + KEPT_FORM + "$")
        away = re.compile(r"^" + re.escape(base) + r"\." + KEPT_FORM + "$")
        for (d, name), (held, _) in state.items():
            if held != token:
                continue
            if d == self.work and beside.match(name):
                return True
            if d in self.copy_dirs and away.match(name):
                return True
        return False

    def stray_names(self, state):
        """Names that are neither the user's nor of a kept form."""
        found = []
        for (d, name) in state:
            if d == self.work and name in self.names:
                continue
            stems = [self.file] + ([self.file + "~"] if d == self.work else [])
            stems += [self.out] if self.out else []
            lead = r"\." if d == self.work else ""
            if not any(re.match("^" + lead + re.escape(stem) + r"\." + KEPT_FORM + "$", name)
                       for stem in stems):
                found.append("a name of no kept form: " + os.path.join(d, name))
        return found

    def problems(self, state):
        """What breaks a promise in one state."""
        found = self.stray_names(state)
        got = state.get((self.work, self.file))
        if self.method == "output":
            return found + self.output_problems(state, got)
        if got is None:
            return found + [self.file + " is gone"]
        held, mode = got
        in_place = self.method == "in_place"
        backup = state.get((self.work, self.backup), (None, 0))[0] if self.backup else None
        if held not in ("codes", "conversion") and not (
                in_place and self.kept(state, self.file, "conversion")):
            found.append("%s holds %s, and no kept name holds the whole conversion"
                         % (self.file, self.label(held)))
        if mode != self.mode:
            found.append("%s has mode %04o, not %04o" % (self.file, mode, self.mode))
        if self.backup and held != "codes" and not (
                backup == "codes" or (in_place and self.kept(state, self.backup, "codes"))):
            found.append("%s holds %s, but %s holds %s" % (
                self.file, self.label(held), self.backup, self.label(backup)))
        if self.has_older and held == "codes" and not (
                backup == "older" or self.kept(state, self.backup, "older")):
            found.append("%s holds the codes, and the older backup is lost (%s holds %s)"
                         % (self.file, self.backup, self.label(backup)))
        return found

    def output_problems(self, state, got):
        found = []
        if got is None or got[0] != "codes":
            found.append("%s holds %s" % (self.file, self.label(got and got[0])))
        out = state.get((self.work, self.out))
        if out is None:
            if self.old_out_mode is not None:
                found.append("the existing %s is gone" % self.out)
            return found
        if out == ("old OUT", self.old_out_mode):
            return found
        if out[0] != "conversion":
            found.append("%s holds %s" % (self.out, self.label(out[0])))
        want = self.new_mode if self.old_out_mode is None else self.old_out_mode
        if out[1] != want:
            found.append("%s has mode %04o, not %04o" % (self.out, out[1], want))
        return found


def describe_state(state, expectation):
    top = os.path.dirname(expectation.work)
    return "\n".join("    %s: %s, mode %04o" % (
        os.path.relpath(os.path.join(d, name), top), expectation.label(held), mode)
        for (d, name), (held, mode) in sorted(state.items()))


def crash_point_text(run, crash):
    if crash == 0:
        return "before the first operation"
    return "after operation %d of %d, %s" % (crash, len(run.ops), run.ops[crash - 1].text)


def check_model(name, states_of, run, expectation, final, exit_status, shown):
    """Every state of the model at every crash point, checked; the first
    `shown` violating ones printed."""
    rng = random.Random(25)
    seen, bad, reports = set(), 0, []
    for crash in range(len(run.ops) + 1):
        for persisted, pieces in states_of(run, crash, rng):
            state = run.visible(crash, persisted, pieces)
            key = (crash, frozenset(state.items()))
            if key in seen:
                continue
            seen.add(key)
            problems = expectation.problems(state)
            if crash == len(run.ops) and exit_status == 0 and state != final:
                problems.append("the run ended with status 0, and not all it did is on disk")
            if problems:
                bad += 1
                if len(reports) < shown:
                    reports.append("%s model, crash %s:\n  %s\n%s" % (
                        name, crash_point_text(run, crash), "\n  ".join(problems),
                        describe_state(state, expectation)))
    print("%s: %d states, %d violating" % (name, len(seen), bad))
    for report in reports:
        print(report)
    return len(seen), bad


def check(args):
    with open(args.before) as f:
        snapshot = json.load(f)
    expectation = Expectation(args, snapshot)
    recorder = Recorder(snapshot, args.cwd, args.umask)
    for _, name, call_args, result in read_calls(args.trace):
        recorder.take(name, call_args, result)
    run = Run(snapshot, recorder.ops, recorder, expectation.classify)
    for line in recorder.injected:
        print("not done (injected): " + line)
    everything = frozenset(op.index for op in run.metadata)
    final = run.visible(len(run.ops), everything, frozenset(p[0] for p in run.pieces))
    real = {(d, n): (expectation.classify(bytes.fromhex(f["data"])), f["mode"])
            for d, files in take_snapshot(sorted(snapshot)).items() for n, f in files.items()}
    if real != final:
        raise RecordError("the replay does not end where the run left the files:\n%s\n"
                          "and the run left:\n%s" % (describe_state(final, expectation),
                                                       describe_state(real, expectation)))
    print("%d operations on the watched files" % len(run.ops))
    ordered = check_model("ordered", ordered_states, run, expectation, final, args.exit_status,
                          args.show)
    strict = check_model("strict", strict_states, run, expectation, final, args.exit_status,
                         args.show)
    print("result ordered=%d/%d strict=%d/%d" % (ordered + strict))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    shot = commands.add_parser("snapshot")
    shot.add_argument("dirs", nargs="+")
    commands.add_parser("calls")
    run = commands.add_parser("check")
    run.add_argument("--trace", required=True)
    run.add_argument("--before", required=True, help="the snapshot taken before the run")
    run.add_argument("--cwd", required=True, help="the run's directory, which holds --file")
    run.add_argument("--file", required=True, help="the code file's name")
    run.add_argument("--method", choices=["rename", "in_place", "output"], required=True)
    run.add_argument("--conversion", required=True, help="a file holding the whole conversion")
    run.add_argument("--copy-dir", action="append", default=[],
                     help="where the run may keep the conversion's copy")
    run.add_argument("--backup", help="the backup's name, with --backup")
    run.add_argument("--out", help="OUT's name, with -o")
    run.add_argument("--other", action="append", help="another name the run leaves alone")
    run.add_argument("--umask", type=lambda text: int(text, 8), default=0o022)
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
