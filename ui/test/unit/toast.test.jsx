// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeToastId, ToastProvider, useToast } from '../../src/shared/toast.jsx';

let root;
let service;

function Probe() {
  service = useToast();
  return null;
}

function mount() {
  act(() => render(<ToastProvider><Probe /></ToastProvider>, root));
}

const shownTitles = () => [...root.querySelectorAll('.toast-title')].map((node) => node.textContent);
const advance = (ms) => act(() => vi.advanceTimersByTime(ms));

beforeEach(() => {
  vi.useFakeTimers();
  root = document.createElement('div');
  document.body.append(root);
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
  vi.useRealTimers();
});

describe('toast service', () => {
  it('stacks toasts in the order shown and removes each 3000 ms after its own show', () => {
    mount();
    expect(root.querySelector('.toast-list')).toBeNull();
    act(() => service.show({ type: 'success', title: 'one' }));
    advance(400);
    act(() => service.show({ type: 'warning', title: 'two', description: 'why' }));
    advance(400);
    act(() => service.show({ type: 'error', title: 'three' }));
    expect(shownTitles()).toEqual(['one', 'two', 'three']);
    expect(root.querySelector('.toast-warning .toast-description').textContent).toBe('why');

    advance(2199);
    expect(shownTitles()).toEqual(['one', 'two', 'three']);
    advance(1);
    expect(shownTitles()).toEqual(['two', 'three']);
    advance(400);
    expect(shownTitles()).toEqual(['three']);
    advance(400);
    expect(root.querySelector('.toast-list')).toBeNull();
  });

  it('the action runs once and removes the toast; the later timer finds nothing', () => {
    mount();
    const onClick = vi.fn();
    act(() => service.show({ type: 'info', title: 'switch?', action: { label: 'Switch Now', onClick } }));
    act(() => service.show({ type: 'info', title: 'other' }));
    const button = root.querySelector('.toast-action');
    expect(button.textContent).toBe('Switch Now');
    act(() => {
      button.click();
      button.click();
    });
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(shownTitles()).toEqual(['other']);
    advance(3000);
    expect(shownTitles()).toEqual([]);
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it('close and dismiss remove at once; dismissing an absent id does nothing', () => {
    mount();
    let first;
    act(() => {
      first = service.show({ type: 'info', title: 'a' });
      service.show({ type: 'info', title: 'b' });
    });
    act(() => service.dismiss(first));
    expect(shownTitles()).toEqual(['b']);
    act(() => service.dismiss('no-such-id'));
    act(() => root.querySelector('.toast-close').click());
    expect(shownTitles()).toEqual([]);
  });

  it('gives ids of the time, a hyphen and up to nine base-36 characters', () => {
    expect(makeToastId(1700000000000, () => 0.123456789)).toMatch(/^1700000000000-[0-9a-z]{1,9}$/);
    mount();
    let id;
    act(() => {
      id = service.show({ type: 'success', title: 'x' });
    });
    expect(id).toMatch(/^\d+-[0-9a-z]{1,9}$/);
    expect(service.toasts.map((toast) => toast.id)).toEqual([id]);
  });

  it('useToast outside the provider fails', () => {
    const silence = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => act(() => render(<Probe />, root))).toThrow('useToast must be used within a ToastProvider');
    silence.mockRestore();
  });
});
