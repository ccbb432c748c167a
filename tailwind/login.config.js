// The login page's own stylesheet: the classes templates/login.html uses and nothing more.
// The login page stands alone (it has no layout, and no view function writes into it), and it
// is the first page every visitor loads, so it carries none of the other pages' classes:
// scripts/build-css builds this one as static/login.<hash>.css and the full one as
// static/layout.<hash>.css.
const base = require('../tailwind.config.js');

/** @type {import('tailwindcss').Config} */
module.exports = {
  ...base,
  content: ['./templates/login.html'],
  safelist: [],
};
