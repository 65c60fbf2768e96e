// Long dotted names (tarvo._algos.voduv.streaming.savitzky_golay) break after a dot and
// nowhere else: a <wbr> goes after each dot between two name characters in headings, code,
// signatures and navigation links. The text itself (what a copy takes) does not change.
document.addEventListener("DOMContentLoaded", () => {
  const where = "h1, h2, h3, h4, code, .sig-prename, .sig-name, div.sphinxsidebar a, " +
                "div.related a, table.indextable li, div.body li a, div.body p a";
  const dotted = /([\w)\]])\.(?=[\w_])/g;
  const done = new Set();
  for (const el of document.querySelectorAll(where)) {
    if (el.closest("pre")) continue;
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    const nodes = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!done.has(n) && /\w\.\w/.test(n.textContent)) nodes.push(n);
    }
    for (const node of nodes) {
      done.add(node);
      const parts = node.textContent.split(dotted);
      // split with one group: [text, char, text, char, ...]; put the dot and a <wbr> back.
      const fragment = document.createDocumentFragment();
      for (let i = 0; i < parts.length; i++) {
        if (i % 2 === 0) {
          fragment.append(parts[i]);
        } else {
          fragment.append(parts[i] + ".");
          fragment.append(document.createElement("wbr"));
        }
      }
      node.replaceWith(fragment);
    }
  }
});
