"""Writes the bill of materials of the Windows program (SPDX 2.3, JSON) to standard output: the
program and every library compiled into it, from the record scripts/build-windows-deps keeps in
its prefix (sources.tsv: component, Debian source package, version, licence, file, SHA-256; one
line per source archive unpacked, or per Debian binary package taken as it is).

    spdx.py --sources PREFIX/sources.tsv --program DIR/qz_scanner.exe --name NAME --version X.Y.Z \
            --created SOURCE_DATE_EPOCH
"""
import argparse
import datetime
import hashlib
import json
import re
import sys
import uuid


def spdx_id(text):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sources", required=True)
    ap.add_argument("--program", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--created", type=int, required=True)
    args = ap.parse_args()

    components = {}  # component -> {package, version, licence, files: [(file, sha256)]}
    with open(args.sources, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 6:
                sys.exit(f"spdx.py: {args.sources}:{n}: expected 6 fields, found {len(fields)}")
            component, package, version, licence, file, sha = fields
            c = components.setdefault(component, {"package": package, "version": version,
                                                   "licence": licence, "files": []})
            c["files"].append((file, sha))
    if not components:
        sys.exit(f"spdx.py: {args.sources} lists no component")

    with open(args.program, "rb") as f:
        program_sha = hashlib.sha256(f.read()).hexdigest()
    created = datetime.datetime.fromtimestamp(args.created, datetime.timezone.utc)

    program_id = "SPDXRef-qz-scanner"
    packages = [{
        "SPDXID": program_id,
        "name": args.name,
        "versionInfo": args.version,
        "packageFileName": "qz_scanner.exe",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": program_sha}],
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "APPLICATION",
    }]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": program_id}]
    for component, c in components.items():
        # The package's own checksum is its upstream archive's (the first the record lists);
        # every archive unpacked, with its digest, is named in sourceInfo.
        first_file, first_sha = c["files"][0]
        entry = {
            "SPDXID": spdx_id(component),
            "name": component,
            "versionInfo": c["version"],
            "supplier": "Organization: Debian",
            "packageFileName": first_file,
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": c["licence"],
            "copyrightText": "NOASSERTION",
            "sourceInfo": f"Debian 12 package {c['package']} {c['version']}: "
                          + ", ".join(f"{file} SHA-256 {sha}" for file, sha in c["files"]),
            "primaryPackagePurpose": "LIBRARY",
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": f"pkg:deb/debian/{c['package']}@{c['version']}"
                                                  "?distro=debian-12"}],
        }
        if re.fullmatch(r"[0-9a-f]{64}", first_sha):
            entry["checksums"] = [{"algorithm": "SHA256", "checksumValue": first_sha}]
        packages.append(entry)
        relationships.append({"spdxElementId": program_id, "relationshipType": "CONTAINS",
                              "relatedSpdxElement": spdx_id(component)})

    doc = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"{args.name} {args.version} for Windows",
        "documentNamespace": f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_OID, 'qz_scanner.exe ' + program_sha)}",
        "creationInfo": {"created": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
                         "creators": ["Tool: scripts-release-windows"]},
        "packages": packages,
        "relationships": relationships,
    }
    json.dump(doc, sys.stdout, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
