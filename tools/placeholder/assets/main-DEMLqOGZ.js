// Stand-in for the main page's script while the front-end build is not part of the tree.
const root = document.getElementById('app');
if (root) {
  const note = document.createElement('p');
  note.id = 'placeholder';
  note.textContent = 'Pelmitrax';
  root.appendChild(note);
}
