import { render } from 'preact';
import './style.css';

// The page's root view; its content comes with the page's own work.
function FloatPage() {
  return <main class="page" data-page="float" />;
}

render(<FloatPage />, document.getElementById('root'));
