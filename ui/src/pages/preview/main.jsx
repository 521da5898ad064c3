import { render } from 'preact';
import './style.css';

// The page's root view; its content comes with the page's own work.
function PreviewPage() {
  return <main class="page" data-page="preview" />;
}

render(<PreviewPage />, document.getElementById('root'));
