import { render } from 'preact';
import './style.css';

// The page's load lines (in its entry script: the content policy admits no
// inline script).
console.log('===== PREVIEW.HTML LOADED =====');
console.log(window.location.href);
console.log(document.readyState);

// The page's root view; its content comes with the page's own work.
function PreviewPage() {
  return <main class="page" data-page="preview" />;
}

render(<PreviewPage />, document.getElementById('root'));
