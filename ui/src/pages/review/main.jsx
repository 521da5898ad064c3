import { render } from 'preact';
import './style.css';

// The page's root view; its content comes with the page's own work.
function ReviewPage() {
  return <main class="page" data-page="review" />;
}

render(<ReviewPage />, document.getElementById('root'));
