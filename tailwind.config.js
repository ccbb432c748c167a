// Tailwind CSS configuration for the stylesheet of the layout's pages (static/layout.<hash>.css,
// built by scripts/build-css); tailwind/login.config.js narrows it to the login page's own
// classes for templates/login.html.
//
// The build scans every template and every script of assets/ (which give the elements they
// make their classes) for class names, so a class that none uses any more leaves the next
// build.

/** @type {import('tailwindcss').Config} */
module.exports = {
  content: ['./templates/**/*.html', './assets/*.js'],
  // Classes that the view functions write at run time (statusBadge, accountTypeBadge), so no
  // template file names them.
  safelist: [
    'inline-flex', 'items-center', 'px-2.5', 'py-0.5', 'rounded-full', 'text-xs', 'font-medium',
    'bg-gray-100', 'text-gray-800',
    'bg-blue-100', 'text-blue-800',
    'bg-green-100', 'text-green-800',
    'bg-red-100', 'text-red-800',
    'bg-yellow-100', 'text-yellow-800',
    'bg-purple-100', 'text-purple-800',
    'bg-orange-100', 'text-orange-800',
    'bg-slate-200', 'text-slate-600', 'line-through',
    // The component classes of tailwind/input.css, so every page can count on them.
    'page', 'page-header', 'page-title', 'page-subtitle', 'page-actions', 'section-title',
    'nav-link', 'nav-link-active', 'subnav-link', 'subnav-link-active',
    'btn', 'btn-primary', 'btn-secondary', 'btn-success', 'btn-danger', 'btn-ghost', 'btn-sm',
    'link', 'card', 'card-header', 'card-title', 'card-body',
    'stat-label', 'stat-value', 'stat-note',
    'table-wrap', 'data-table', 'num', 'empty',
    'form-grid', 'form-field', 'form-label', 'form-input', 'form-select', 'form-textarea',
    'form-hint', 'form-actions',
    'alert-error', 'alert-success', 'alert-info',
    'detail-list', 'detail-term', 'detail-value',
    'pill', 'pill-active',
  ],
  theme: {
    extend: {},
  },
  plugins: [],
};
