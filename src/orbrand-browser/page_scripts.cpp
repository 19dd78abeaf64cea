// The scripts a bot's page runs for snapshots, element look-ups, form fields and page actions.
// Each returns JSON text (or a plain value) so that nothing of the page's own objects comes back.

#include "orbrand_browser/page.hpp"

namespace orbrand_browser::scripts {

// Lists the visible interactive elements of the top document, marks each with its ref (after
// removing every older ref), and adds the page's visible text.
const char* const snapshot = R"js((() => {
  for (const old of document.querySelectorAll('[data-orbrand-ref]')) old.removeAttribute('data-orbrand-ref');
  const pick = (limit, ...candidates) => {
    for (const candidate of candidates) {
      const text = String(candidate == null ? '' : candidate).trim().replace(/\s+/g, ' ');
      if (text) return text.slice(0, limit);
    }
    return '';
  };
  const visible = (element) => {
    const box = element.getBoundingClientRect();
    if (!box.width || !box.height) return false;
    const style = getComputedStyle(element);
    return style.visibility !== 'hidden' && style.display !== 'none';
  };
  const elements = [];
  const listed = [];
  let counter = 0;
  const wanted = 'a[href],button,input,select,textarea,[role=button],[role=link],[role=checkbox],[role=tab],' +
      '[role=menuitem],[contenteditable=true],summary';
  for (const element of document.querySelectorAll(wanted)) {
    if (elements.length >= 250) break;
    const type = typeof element.type === 'string' ? element.type : '';
    if (type === 'hidden' || !visible(element)) continue;
    const ref = 'e' + (++counter);
    listed.push([element, ref]);
    const tag = element.tagName.toLowerCase();
    const secret = type === 'password' ||
        /one-time-code|cc-number|cc-csc/.test(element.getAttribute('autocomplete') || '');
    const value = typeof element.value === 'string' ? element.value : '';
    const label = element.labels && element.labels.length ? element.labels[0].innerText : '';
    const record = {
      ref, tag, role: element.getAttribute('role') || '', type,
      name: pick(80, element.getAttribute('aria-label'), label, element.getAttribute('placeholder'),
                 element.getAttribute('title'), element.innerText, secret ? '' : value, element.getAttribute('alt')),
    };
    if (tag === 'input' || tag === 'textarea' || tag === 'select')
      record.value = secret ? (value ? '\u2022\u2022\u2022\u2022' : '') : value.slice(0, 80);
    if (tag === 'a' && typeof element.href === 'string') record.href = element.href;
    if (secret) record.secret = true;
    elements.push(record);
  }
  const text = (document.body ? document.body.innerText : '').replace(/\n{3,}/g, '\n\n').slice(0, 4000);
  // Marked only after all reading: each change of an attribute makes the next reading of a box
  // or a style work the whole page out again.
  for (const [element, ref] of listed) element.setAttribute('data-orbrand-ref', ref);
  return JSON.stringify({url: location.href, title: document.title, elements, text});
})())js";

// `describe(element, x, y)`: the facts that decide whether a click on the element needs the user.
const char* const describe = R"js(const describe = (element, x, y) => {
  const tag = element.tagName.toLowerCase();
  const type = typeof element.type === 'string' ? element.type : '';
  const pick = (limit, ...candidates) => {
    for (const candidate of candidates) {
      const text = String(candidate == null ? '' : candidate).trim();
      if (text) return text.slice(0, limit);
    }
    return '';
  };
  const own = (name) => element.getAttribute(name);
  const text = pick(120, element.innerText === undefined ? element.textContent : element.innerText,
                    typeof element.value === 'string' ? element.value : '', own('aria-label'), own('title'), own('alt'));
  const form = (element.form instanceof HTMLFormElement ? element.form : null) || element.closest('form');
  // Read through the prototype: a field named "action" or "method" shadows the form's own.
  const formValue = (name) => Object.getOwnPropertyDescriptor(HTMLFormElement.prototype, name).get.call(form);
  const submitter = tag === 'button' ? (type === '' || type === 'submit') : type === 'submit';
  let money = false;
  for (const input of document.querySelectorAll('input')) {
    const complete = (input.getAttribute('autocomplete') || '').toLowerCase();
    const name = (input.getAttribute('name') || '').toLowerCase();
    const id = (input.getAttribute('id') || '').toLowerCase();
    if (complete.startsWith('cc-') || complete === 'transaction-amount' || /card|cvc|cvv/.test(name) ||
        id.includes('card')) {
      money = true;
      break;
    }
  }
  if (!money) {
    const page = (document.body ? document.body.innerText : '').slice(0, 20000);
    money = /\d[\d .\u00a0]*[,.]\d{2}\s?(kr|nok|sek|dkk|eur|usd|gbp|€|\$|£)(?![a-z])|(?<![a-z])(kr|nok|eur|usd|€|\$|£)\s?\d/i
        .test(page);
  }
  return JSON.stringify({
    x, y, tag, type, text,
    submits: !!form && submitter,
    form_action: form ? formValue('action') : null,
    form_method: form ? (formValue('method') || 'get') : null,
    secret: type === 'password' || /one-time-code/.test(own('autocomplete') || ''),
    href: typeof element.href === 'string' ? element.href : null,
    opaque: ['canvas', 'iframe', 'frame', 'embed', 'object', 'video'].includes(tag) || (tag === 'svg' && text === ''),
    money,
  });
};)js";

// The element carrying a ref, scrolled to the middle of the view and described at its centre.
const char* const ref_finder = R"js(((ref) => {
  const element = document.querySelector('[data-orbrand-ref="' + CSS.escape(String(ref)) + '"]');
  if (!element) return null;
  element.scrollIntoView({block: 'center', inline: 'center'});
  const box = element.getBoundingClientRect();
  return describe(element, box.left + box.width / 2, box.top + box.height / 2);
}))js";

// The clickable element at a point (the hit itself when nothing around it is), described there.
const char* const point_finder = R"js(((x, y) => {
  const hit = document.elementFromPoint(x, y);
  if (!hit) return null;
  const element = hit.closest('a[href],button,input,select,textarea,label,summary,[role=button],[role=link],' +
                              '[role=checkbox],[role=tab],[role=menuitem],[onclick]') || hit;
  return describe(element, x, y);
}))js";

// The visible fields of the element's form, or of the whole document.
const char* const form_fields = R"js(((element) => {
  let scope = document;
  if (element) {
    const form = (element.form instanceof HTMLFormElement ? element.form : null) || element.closest('form');
    if (form) scope = form;
  }
  const pick = (limit, ...candidates) => {
    for (const candidate of candidates) {
      const text = String(candidate == null ? '' : candidate).trim();
      if (text) return text.slice(0, limit);
    }
    return '';
  };
  const fields = [];
  for (const field of scope.querySelectorAll('input,select,textarea')) {
    const type = String(field.type || '').toLowerCase();
    if (['hidden', 'submit', 'button', 'image', 'reset', 'file'].includes(type)) continue;
    if (type === 'radio' && !field.checked) continue;
    const box = field.getBoundingClientRect();
    if (!box.width || !box.height) continue;
    const tag = field.tagName.toLowerCase();
    const label = pick(80, field.labels && field.labels.length ? field.labels[0].innerText : '',
                       field.getAttribute('aria-label'), field.getAttribute('placeholder'), field.getAttribute('name'),
                       field.getAttribute('id'), tag);
    let value;
    if (type === 'checkbox') value = field.checked ? '\u2611' : '\u2610';
    else if (tag === 'select') value = field.selectedOptions && field.selectedOptions.length ? field.selectedOptions[0].text : '';
    else value = field.value;
    value = String(value == null ? '' : value).trim().slice(0, 300);
    const secret = type === 'password' ||
        /one-time-code|cc-number|cc-csc|cc-exp/.test(field.getAttribute('autocomplete') || '') ||
        /card|cvc|cvv/i.test(field.getAttribute('name') || '');
    fields.push(secret ? {label, value, secret} : {label, value});
  }
  return JSON.stringify(fields);
}))js";

// A plain expression and not a function, so Browser::text can hand it to eval as it stands.
// document.body is null while a document has no body yet, and the empty string then keeps the
// result a string. innerText follows what is rendered, so text hidden by style is left out. The
// limit counts UTF-16 units and is five times the snapshot's 4000, so text() can show what a
// snapshot cut off; unlike the snapshot, it leaves runs of blank lines as they are.
const char* const page_text = "(document.body ? document.body.innerText : '').slice(0, 20000)";

// Focuses the element carrying the ref and selects all of its content; false when there is none.
const char* const fill = R"js(((ref) => {
  const element = document.querySelector('[data-orbrand-ref="' + CSS.escape(String(ref)) + '"]');
  if (!element) return false;
  element.scrollIntoView({block: 'center'});
  element.focus();
  if (typeof element.select === 'function') element.select();
  else document.execCommand('selectAll');
  return true;
}))js";

// Whether typing now would land in a password or code field (looking into same-origin frames and
// open shadow roots, where the focus really is).
const char* const focused_secret = R"js((() => {
  let element = document.activeElement;
  for (;;) {
    if (element && element.shadowRoot && element.shadowRoot.activeElement) element = element.shadowRoot.activeElement;
    else if (element && element.contentDocument && element.contentDocument.activeElement)
      element = element.contentDocument.activeElement;
    else break;
  }
  if (!element) return false;
  return element.type === 'password' || /one-time-code|cc-number|cc-csc/.test(element.autocomplete || '');
})())js";

}  // namespace orbrand_browser::scripts
