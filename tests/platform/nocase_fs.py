#!/usr/bin/python3
# A case-insensitive file system for the tests: serves directory SOURCE at
# MOUNTPOINT through FUSE (Debian package python3-fusepy), in the foreground.
#
#   nocase_fs.py [--no-chmod] SOURCE MOUNTPOINT
#
# --no-chmod leaves chmod unimplemented, so that it fails with ENOSYS, as on
# FUSE file systems that keep no permissions.
#
# Each name is looked up by its exact spelling first and otherwise without
# regard to case (A-Z and a-z; the smallest name in byte order when several
# differ only in case); a new entry keeps the spelling it was created with.
# So a name in another case finds the entry itself, as on the case-insensitive
# file systems users keep OS/2 trees on. A rename onto a name that finds the
# entry being renamed gives the entry the new spelling. Names are bytes
# (latin-1 in and out), modes, times, owners and extended attributes pass
# through, and each entry reports its own inode number (use_ino).
import errno
import os
import sys

from fusepy import FUSE, FuseOSError, Operations


def fold(name):
    return name.lower()  # bytes.lower() folds A-Z only


class NoCase(Operations):
    use_ns = True

    def __init__(self, root):
        self.root = os.fsencode(root)

    def _find(self, directory, name):
        exact = os.path.join(directory, name)
        if os.path.lexists(exact):
            return exact
        try:
            names = sorted(os.listdir(directory))
        except OSError:
            return exact
        for n in names:
            if fold(n) == fold(name):
                return os.path.join(directory, n)
        return exact

    def _real(self, path):
        current = self.root
        for part in path.encode('latin-1').split(b'/'):
            if part:
                current = self._find(current, part)
        return current

    def _new(self, path):
        # The entry a create or rename names: an existing one of any case, or
        # the name as given.
        parent, name = os.path.split(path.encode('latin-1'))
        return self._find(self._real(parent.decode('latin-1')), name)

    @staticmethod
    def _call(fn, *args, **kwargs):
        try:
            return fn(*args, **kwargs)
        except OSError as e:
            raise FuseOSError(e.errno or errno.EIO)

    def getattr(self, path, fh=None):
        st = self._call(os.lstat, self._real(path))
        keys = ('st_mode', 'st_ino', 'st_nlink', 'st_uid', 'st_gid', 'st_size', 'st_rdev', 'st_blocks',
                'st_atime_ns', 'st_mtime_ns', 'st_ctime_ns')
        attrs = {k: getattr(st, k) for k in keys}
        for k in ('st_atime', 'st_mtime', 'st_ctime'):
            attrs[k] = attrs.pop(k + '_ns')
        return attrs

    def readdir(self, path, fh):
        names = self._call(os.listdir, self._real(path))
        return ['.', '..'] + [n.decode('latin-1') for n in names]

    def readlink(self, path):
        return self._call(os.readlink, self._real(path)).decode('latin-1')

    def mknod(self, path, mode, dev):
        return self._call(os.mknod, self._new(path), mode, dev)

    def mkdir(self, path, mode):
        return self._call(os.mkdir, self._new(path), mode)

    def rmdir(self, path):
        return self._call(os.rmdir, self._real(path))

    def unlink(self, path):
        return self._call(os.unlink, self._real(path))

    def symlink(self, target, source):
        return self._call(os.symlink, source.encode('latin-1'), self._new(target))

    def rename(self, old, new):
        source = self._real(old)
        target = self._new(new)
        if os.path.lexists(target) and os.path.samestat(os.lstat(target), os.lstat(source)):
            # The entry itself in another case: it takes the new spelling.
            target = os.path.join(os.path.dirname(target), os.path.basename(new.encode('latin-1')))
        return self._call(os.rename, source, target)

    def link(self, target, source):
        return self._call(os.link, self._real(source), self._new(target))

    def chmod(self, path, mode):
        return self._call(os.chmod, self._real(path), mode, follow_symlinks=False)

    def chown(self, path, uid, gid):
        return self._call(os.chown, self._real(path), uid, gid, follow_symlinks=False)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            return self._call(os.ftruncate, fh, length)
        return self._call(os.truncate, self._real(path), length)

    def utimens(self, path, times=None):
        return self._call(os.utime, self._real(path), ns=times, follow_symlinks=False)

    def open(self, path, flags):
        return self._call(os.open, self._real(path), flags)

    def create(self, path, mode, fi=None):
        return self._call(os.open, self._new(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, size, offset, fh):
        return self._call(os.pread, fh, size, offset)

    def write(self, path, data, offset, fh):
        return self._call(os.pwrite, fh, data, offset)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        return self._call(os.close, fh)

    def fsync(self, path, datasync, fh):
        return self._call(os.fsync, fh)

    def fsyncdir(self, path, datasync, fh):
        return 0

    def statfs(self, path):
        sv = self._call(os.statvfs, self._real(path))
        return {k: getattr(sv, k) for k in ('f_bavail', 'f_bfree', 'f_blocks', 'f_bsize', 'f_favail', 'f_ffree',
                                            'f_files', 'f_flag', 'f_frsize', 'f_namemax')}

    def getxattr(self, path, name, position=0):
        return self._call(os.getxattr, self._real(path), name, follow_symlinks=False)

    def setxattr(self, path, name, value, options, position=0):
        return self._call(os.setxattr, self._real(path), name, value, options, follow_symlinks=False)

    def listxattr(self, path):
        return self._call(os.listxattr, self._real(path), follow_symlinks=False)

    def removexattr(self, path, name):
        return self._call(os.removexattr, self._real(path), name, follow_symlinks=False)


class NoCaseNoChmod(NoCase):
    chmod = None  # fusepy leaves an operation that is None to FUSE: ENOSYS


if __name__ == '__main__':
    args = sys.argv[1:]
    ops = NoCase
    if args[:1] == ['--no-chmod']:
        ops = NoCaseNoChmod
        args = args[1:]
    if len(args) != 2:
        sys.exit('usage: nocase_fs.py [--no-chmod] SOURCE MOUNTPOINT')
    FUSE(ops(args[0]), args[1], foreground=True, nothreads=True, use_ino=True, encoding='latin-1',
         allow_other=True, default_permissions=False)
