#!/usr/bin/python3
"""Makes a release of the app: a zip whose top level is Orbrand.app/, holding the install's files,
VERSION, MANIFEST (the identifier, then "<sha256>  <mode>  <path>" per file in byte order of the
paths) and MANIFEST.sig (standard base64 of the Ed25519 signature of MANIFEST by the key).

  make_release.py --new-key KEYFILE          makes a private key file (0600) and prints its public key
  make_release.py --public KEYFILE           prints the public key (what release-key.hex holds)
  make_release.py INSTALL KEYFILE OUT.zip --version 0.39.0
                                             INSTALL is the Orbrand.app folder or a folder holding it

A key file holds the 32-byte seed as 64 hexadecimal digits. Links and special files are refused:
a release holds plain files and folders only. Prints the archive's SHA-256 for the feed.
"""

import argparse
import base64
import hashlib
import os
import stat
import sys
import zipfile

import nacl.signing

IDENTIFIER = "no.orbrand.Orbrand"
TOP = "Orbrand.app"


def read_key(path):
    with open(path, "r", encoding="ascii") as handle:
        return nacl.signing.SigningKey(bytes.fromhex(handle.read().strip()))


def collect(root):
    """Every regular file below root by relative path (bytes, so the order is byte order)."""
    found = {}
    for folder, folders, files in os.walk(os.fsencode(root)):
        for name in folders + files:
            full = os.path.join(folder, name)
            info = os.lstat(full)
            if stat.S_ISDIR(info.st_mode):
                continue
            if not stat.S_ISREG(info.st_mode):
                sys.exit("not a plain file: " + os.fsdecode(full))
            found[os.path.relpath(full, os.fsencode(root))] = full
    return found


def build(install, key, out, version, identifier=IDENTIFIER):
    app = os.path.join(install, TOP) if os.path.isdir(os.path.join(install, TOP)) else install
    files = collect(app)
    for own in (b"MANIFEST", b"MANIFEST.sig", b"VERSION"):
        files.pop(own, None)
    contents = {}
    for relative, full in files.items():
        with open(full, "rb") as handle:
            contents[relative] = (handle.read(), os.lstat(full).st_mode & 0o777)
    contents[b"VERSION"] = ((version + "\n").encode(), 0o644)
    lines = ["identifier " + identifier]
    for relative in sorted(contents):
        data, mode = contents[relative]
        lines.append("%s  %o  %s" % (hashlib.sha256(data).hexdigest(), mode, relative.decode("utf-8")))
    manifest = ("\n".join(lines) + "\n").encode()
    signature = base64.b64encode(key.sign(manifest).signature)
    contents[b"MANIFEST"] = (manifest, 0o644)
    contents[b"MANIFEST.sig"] = (signature, 0o644)
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for relative in sorted(contents):
            data, mode = contents[relative]
            entry = zipfile.ZipInfo(TOP + "/" + relative.decode("utf-8"), (2026, 1, 1, 0, 0, 0))
            entry.create_system = 3
            entry.external_attr = (stat.S_IFREG | mode) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, data)
    with open(out, "rb") as handle:
        print(hashlib.sha256(handle.read()).hexdigest())


def main():
    parser = argparse.ArgumentParser(description="Makes a signed release of the app.")
    parser.add_argument("--new-key", metavar="KEYFILE")
    parser.add_argument("--public", metavar="KEYFILE")
    parser.add_argument("install", nargs="?")
    parser.add_argument("key", nargs="?")
    parser.add_argument("out", nargs="?")
    parser.add_argument("--version")
    # Only tests name another identifier: the app accepts none but its own.
    parser.add_argument("--identifier", default=IDENTIFIER)
    args = parser.parse_args()
    if args.new_key:
        key = nacl.signing.SigningKey.generate()
        descriptor = os.open(args.new_key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(descriptor, "w") as handle:
            handle.write(bytes(key).hex() + "\n")
        print(key.verify_key.encode().hex())
        return 0
    if args.public:
        print(read_key(args.public).verify_key.encode().hex())
        return 0
    if not (args.install and args.key and args.out and args.version):
        parser.error("INSTALL, KEYFILE, OUT and --version are needed")
    build(args.install, read_key(args.key), args.out, args.version, args.identifier)
    return 0


if __name__ == "__main__":
    sys.exit(main())
