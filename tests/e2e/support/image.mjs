// Checks of a screenshot file.
import { execFileSync } from "node:child_process";

// Width and height from a PNG's header; throws when it is no PNG.
export function pngSize(bytes) {
    const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    if (
        bytes.length < 24 ||
        !bytes.subarray(0, 8).equals(signature) ||
        bytes.toString("latin1", 12, 16) !== "IHDR"
    )
        throw new Error("not a PNG file");
    return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// The standard deviation of the grey levels (0..1, ImageMagick): 0 for one
// flat colour.
export function spread(file) {
    const out = execFileSync(
        "convert",
        [file, "-colorspace", "Gray", "-format", "%[fx:standard_deviation]", "info:"],
        {
            encoding: "utf8",
        },
    );
    return Number(out.trim());
}
