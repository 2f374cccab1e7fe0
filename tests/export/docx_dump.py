"""Prints the body of a .docx as JSON, as python-docx reads it: every
paragraph with its style id, left indentation (twips) and runs (text,
bold, italic, strike, size in half-points, colour, underline, the ASCII and
East Asian fonts, line breaks and picture extents in EMU), and every table
as rows of cell texts."""
import json
import sys

import docx
from docx.oxml.ns import qn

W_LEFT = (qn("w:left"), qn("w:start"))


def attr(element, name):
    return None if element is None else element.get(qn(name))


def run_record(run):
    r = run._r
    rpr = r.rPr
    fonts = None if rpr is None else rpr.find(qn("w:rFonts"))
    extents = [
        [int(e.get("cx")), int(e.get("cy"))]
        for e in r.iter("{http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing}extent")
    ]
    size = run.font.size
    return {
        "text": run.text,
        "bold": bool(run.bold),
        "italic": bool(run.italic),
        "strike": bool(run.font.strike),
        "size": None if size is None else round(size.pt * 2),
        "color": None if run.font.color is None or run.font.color.rgb is None else str(run.font.color.rgb).lower(),
        "underline": attr(None if rpr is None else rpr.find(qn("w:u")), "w:val"),
        "ascii": attr(fonts, "w:ascii"),
        "eastAsia": attr(fonts, "w:eastAsia"),
        "breaks": len(r.findall(qn("w:br"))),
        "pictures": extents,
    }


def paragraph_record(p):
    ppr = p._p.pPr
    style = None if ppr is None else attr(ppr.find(qn("w:pStyle")), "w:val")
    indent = None
    ind = None if ppr is None else ppr.find(qn("w:ind"))
    if ind is not None:
        for name in W_LEFT:
            if ind.get(name) is not None:
                indent = int(ind.get(name))
    return {"type": "p", "style": style, "indent": indent, "runs": [run_record(r) for r in p.runs]}


def main():
    document = docx.Document(sys.argv[1])
    blocks = []
    for child in document.element.body.iterchildren():
        if child.tag == qn("w:p"):
            blocks.append(paragraph_record(docx.text.paragraph.Paragraph(child, document)))
        elif child.tag == qn("w:tbl"):
            table = docx.table.Table(child, document)
            blocks.append({"type": "table", "rows": [[c.text for c in row.cells] for row in table.rows]})
    json.dump({"blocks": blocks}, sys.stdout, ensure_ascii=False)


main()
