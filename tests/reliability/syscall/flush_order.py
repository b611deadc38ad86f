#!/usr/bin/env python3
"""The order of changes and flushes in a log of a whole run.

    flush_order.py LOG ROOT [LOG...]

Each LOG is `strace -f -y -qq` output of a run of x11cfg (and of the index
tool it starts) on a drive tree below ROOT, on one file system; several are
runs one after another on the same tree (a run cut short, then its rerun):
what one left unflushed is still unflushed in the next. Every change
below ROOT is followed: data written to a file (write, pwrite64, writev,
copy_file_range, ftruncate, fallocate), an entry made, renamed or removed
in a directory, and the attributes of an entry changed (fchmod, fchown,
utimensat, fsetxattr). A change is on stable storage once an fsync or
fdatasync of its object (the file, or the directory of the entry) or a
syncfs or sync has come after it. Checked:

  - a file is renamed only with its data on stable storage (a copy goes
    into place whole), and a directory only with everything below it;
  - nothing but a copy under way (".x11cfg-move-*", ".x11cfg-copy-*", a
    temporary file NNNN of the boot root) is deleted (unlink, rmdir) while
    data written or an entry renamed is not yet on stable storage: a delete
    removes what a copy, a move or the mark stands in for. What it waits for
    are the changes of its own font family (the active, staging and archive
    directory and their entries in X11, a source renamed aside included),
    or outside X11 those of its own directory (CONFIG.TCP, its replacement
    record and temporary file); entries made or deleted are not waited for
    (a delete does not rely on an earlier delete, nor on a new empty file);
  - a record (".x11cfg-gone-*" as a file, X11CFG.REC) is deleted only once
    everything below its directory is on stable storage, deletes included:
    it stands for the removal or replacement it announced;
  - when a run exits, every rename and data write it made is on stable
    storage (a failed run too: what it put in place stays, as the next run
    finds it); when it exits 0, every change it made.

Prints one line per violation, "flush order: N violations, K known" at the
end, and exits 1 when there is one that is not in KNOWN.
"""

import os
import re
import sys

# Violations a mend of issue 18 removes, each with its case there: a
# violation passes when it is the delete of a path that matches the first
# pattern and everything it waits for matches the second. Empty this list as
# the mends land.
KNOWN = [
    # Case 6 (mends f and g): the staged fonts of a refresh are removed
    # before the index the tool wrote and the CJK fonts carried (or the
    # swap's renames) are on stable storage. Not the mark: it waits for all.
    (6, re.compile(r'(PM|PM/[^/]*)$'), re.compile(r'^(.*/fonts\.dir \(write\)'
                   r'|.* \(entry (hanglg16|hanglm16|hanglm24|jiskan16|jiskan24|k14)\.pcf renamed (in|away)\)'
                   r'|\S*X11 \(entry [^. ]+ renamed (in|away)\))$')),
]

FD = re.compile(r'^(?:-?\d+|AT_FDCWD)<([^>]*)>')
LINE = re.compile(r'^(\d+)\s+(\w+)\((.*)\)\s+=\s+(.*)$')


def split_args(text):
    """The top-level arguments of a call, strings kept whole."""
    args, depth, cur, quote, esc = [], 0, '', False, False
    for ch in text:
        if quote:
            cur += ch
            if esc:
                esc = False
            elif ch == '\\':
                esc = True
            elif ch == '"':
                quote = False
            continue
        if ch == '"':
            quote = True
            cur += ch
        elif ch in '[{(':
            depth += 1
            cur += ch
        elif ch in ']})':
            depth -= 1
            cur += ch
        elif ch == ',' and depth == 0:
            args.append(cur.strip())
            cur = ''
        else:
            cur += ch
    if cur.strip():
        args.append(cur.strip())
    return args


def fd_path(arg):
    m = FD.match(arg)
    return m.group(1) if m else None


def string(arg):
    if len(arg) >= 2 and arg[0] == '"':
        # The quoted name ends at the last quote (strace may add "..." after).
        return bytes(arg[1:arg.rindex('"')], 'utf-8').decode('unicode_escape')
    return None


def at_path(dirarg, namearg):
    name = string(namearg)
    if name is None:
        return None
    if name.startswith('/'):
        return os.path.normpath(name)
    base = fd_path(dirarg)
    return os.path.normpath(os.path.join(base, name)) if base else None


def joined_lines(log):
    """Lines of the log with each call's unfinished and resumed halves joined."""
    pending = {}
    for raw in log:
        raw = raw.rstrip('\n')
        m = re.match(r'^(\d+)\s+(.*)$', raw)
        if not m:
            continue
        pid, rest = m.groups()
        if rest.endswith('<unfinished ...>'):
            pending[pid] = rest[: -len('<unfinished ...>')].rstrip()
            continue
        r = re.match(r'^<\.\.\. \w+ resumed>(.*)$', rest)
        if r:
            rest = pending.pop(pid, '') + r.group(1)
        yield pid + ' ' + rest


def main():
    root = os.path.normpath(sys.argv[2])
    logs = [sys.argv[1]] + sys.argv[3:]
    dirty = {}  # path -> the changes to it not yet flushed, in order
    problems = []
    known = []
    aliases = {}  # a source renamed aside (its temporary name) -> its family
    made_by = {}  # (path, change) -> the log of the run that made it last
    current = [0]

    def inside(p):
        return p is not None and (p == root or p.startswith(root + '/'))

    def change(p, what):
        # The run's lock files are no part of the state: their removal at the
        # end is left unflushed on purpose, and one that a power cut brings
        # back is taken over by the next run.
        if re.match(r'entry \.x11cfg-(config|fonts)\.lock ', what):
            return
        if inside(p) and what not in dirty.setdefault(p, []):
            dirty[p].append(what)
        if inside(p):
            made_by[(p, what)] = current[0]

    def below(p):
        return [q for q in dirty if q == p or q.startswith(p + '/')]

    def temporary(p):
        return os.path.basename(p).startswith('.x11cfg-')

    def under_way(p):
        """A copy under way, whose removal relies on nothing: a move's or a
        copy's temporary, the new CONFIG.TCP text's temporary file NNNN."""
        b = os.path.basename(p)
        return (b.startswith('.x11cfg-move-') or b.startswith('.x11cfg-copy-') or
                (re.fullmatch(r'\d{4}', b) is not None and os.path.dirname(os.path.dirname(p)) == root))

    def record(p, call, args):
        """A record: a file .x11cfg-gone-* (not a source renamed aside under
        that name, which is a directory), or the replacement record."""
        b = os.path.basename(p)
        if b.upper() == 'X11CFG.REC':
            return True
        return b.startswith('.x11cfg-gone-') and call != 'rmdir' and not (
            call == 'unlinkat' and len(args) > 2 and 'AT_REMOVEDIR' in args[2])

    def group(q, w):
        """What a change belongs to: its font family, or outside X11 its
        directory (an entry's change belongs to the directory it is in)."""
        fam = family(q, w)
        if fam:
            return fam
        return 'dir ' + (q if w.startswith('entry') else os.path.dirname(q))

    def family(p, what):
        """The font family a path belongs to: misc for X11/misc, X11/miscPM,
        X11/miscPCF and the entries of those names in X11; None elsewhere."""
        parts = show(p).split('/')
        lower = [c.lower() for c in parts]
        if 'x11' not in lower:
            return None
        i = lower.index('x11')
        if i + 1 < len(parts):
            name = lower[i + 1]
        else:
            m = re.match(r'entry (\S+) ', what)
            name = m.group(1).lower() if m else ''
        if name in aliases:
            return aliases[name]
        for suffix in ('pm', 'pcf'):
            if name.endswith(suffix):
                return name[: -len(suffix)]
        return name or None

    def show(p):
        return p[len(root) + 1:] if p.startswith(root + '/') else p

    def unflushed():
        """The changes of the run now ending not yet on stable storage (a
        rerun answers for what an earlier run left unflushed only where it
        relies on it)."""
        return sorted(show(q) + ' (' + w + ')' for q, ws in dirty.items() for w in ws
                      if made_by.get((q, w), current[0]) == current[0])

    for current[0], log_path in enumerate(logs):
        main_pid = None
        with open(log_path, encoding='utf-8', errors='replace') as log:
            for line in joined_lines(log):
                m = LINE.match(line)
                if not m:
                    continue
                pid, call, argtext, ret = m.groups()
                if main_pid is None:
                    main_pid = pid
                if ret.startswith('-1') or ret.startswith('?') and call != 'exit_group':
                    continue
                args = split_args(argtext)
                if call in ('write', 'pwrite64', 'writev', 'ftruncate', 'fallocate'):
                    change(fd_path(args[0]), call)
                elif call == 'copy_file_range':
                    change(fd_path(args[2]), call)
                elif call in ('fchmod', 'fchown', 'fsetxattr', 'fremovexattr'):
                    change(fd_path(args[0]), call)
                elif call == 'utimensat':
                    p = at_path(args[0], args[1]) if args[1] != 'NULL' else fd_path(args[0])
                    change(p, call)
                elif call in ('openat', 'openat2', 'open', 'creat'):
                    flags = args[2] if call.startswith('openat') else args[1]
                    if 'O_CREAT' in flags or call == 'creat':
                        p = fd_path(ret)
                        if inside(p):
                            change(os.path.dirname(p), 'entry ' + os.path.basename(p) + ' made')
                elif call in ('mkdir', 'mkdirat'):
                    p = at_path(args[0], args[1]) if call == 'mkdirat' else os.path.normpath(string(args[0]) or '')
                    if inside(p):
                        change(os.path.dirname(p), 'entry ' + os.path.basename(p) + ' made')
                elif call in ('rename', 'renameat', 'renameat2'):
                    if call == 'rename':
                        src, dst = os.path.normpath(string(args[0])), os.path.normpath(string(args[1]))
                    else:
                        src, dst = at_path(args[0], args[1]), at_path(args[2], args[3])
                    if not inside(src):
                        continue
                    # Renamed aside to a temporary name, nothing goes into place.
                    waiting = [show(q) + ' (' + w + ')' for q in sorted(below(src)) for w in dirty[q]
                               if not w.startswith('entry')]
                    if waiting and not temporary(dst):
                        problems.append('%s renamed to %s before %s reached stable storage' %
                                        (show(src), show(dst), ', '.join(waiting)))
                    if temporary(dst) and family(src, ''):
                        aliases[os.path.basename(dst).lower()] = family(src, '')
                    for q in below(src):
                        dirty[dst + q[len(src):]] = dirty.pop(q)
                    change(os.path.dirname(src), 'entry ' + os.path.basename(src) + ' renamed away')
                    change(os.path.dirname(dst), 'entry ' + os.path.basename(dst) + ' renamed in')
                elif call in ('unlink', 'unlinkat', 'rmdir'):
                    p = at_path(args[0], args[1]) if call == 'unlinkat' else os.path.normpath(string(args[0]) or '')
                    if not inside(p):
                        continue
                    for q in below(p):
                        del dirty[q]
                    d = os.path.dirname(p)
                    if record(p, call, args):
                        # Everything it announced: a remnant's removal, below
                        # its directory; the replacement of CONFIG.TCP, the
                        # boot root's renames and data (a temporary file's
                        # delete that comes back loses nothing).
                        if os.path.basename(p).upper() == 'X11CFG.REC':
                            waits = sorted(show(q) + ' (' + w + ')' for q, ws in dirty.items() for w in ws
                                           if (q == d or os.path.dirname(q) == d) and
                                           not re.match(r'entry .* (made|deleted)$', w))
                        else:
                            waits = sorted(show(q) + ' (' + w + ')' for q, ws in dirty.items() for w in ws
                                           if q == d or q.startswith(d + '/'))
                    else:
                        g = family(p, '') or 'dir ' + d
                        waits = sorted(show(q) + ' (' + w + ')' for q, ws in dirty.items() for w in ws
                                       if not re.match(r'entry .* (made|deleted)$', w) and group(q, w) == g)
                    if not under_way(p) and waits:
                        text = '%s deleted before %s reached stable storage' % (show(p), ', '.join(waits))
                        case = next((c for c, deleted, waited in KNOWN
                                     if deleted.search(p) and all(waited.match(w) for w in waits)), None)
                        if case:
                            known.append('known (issue 18, case %d): %s' % (case, text))
                        else:
                            problems.append(text)
                    change(os.path.dirname(p), 'entry ' + os.path.basename(p) + ' deleted')
                elif call in ('fsync', 'fdatasync'):
                    p = fd_path(args[0])
                    if p in dirty:
                        del dirty[p]
                elif call in ('syncfs', 'sync'):
                    dirty.clear()
                elif call == 'exit_group' and pid == main_pid:
                    if args and args[0] == '0' and unflushed():
                        problems.append('exit 0 before %s reached stable storage' % ', '.join(unflushed()))
                    elif args and args[0] != '0':
                        left = [u for u in unflushed() if not re.search(r'\((entry .* (made|deleted))\)$', u)]
                        if left:
                            problems.append('exit %s before %s reached stable storage' % (args[0], ', '.join(left)))

    for p in known:
        print('flush order: ' + p)
    for p in problems:
        print('flush order: ' + p)
    print('flush order: %d violations, %d known' % (len(problems), len(known)))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
