// Keyboard use of elements that are clicked but are no buttons (table rows, folder rows, list
// rows): Enter or Space on the element itself does what a click does.
export function onActivateKey(action) {
  return (e) => {
    if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
    e.preventDefault();
    action(e);
  };
}
