// Drives the npm airplay-protocol client against a receiver on 127.0.0.1:<port> and prints one
// JSON line per answer, then "done". Exits by itself after 20 s whatever happens.
//   node airplay_client.js PORT [PASSCODE]
// With a passcode, the client speaks to the receiver through a relay that answers its Digest
// challenges, as a sender whose user typed the code does: on each of the client's connections, its
// reverse channel's POST /reverse included, a request challenged with 401 is sent once more with
// the answer on the same connection, and the client sees only that answer. The client itself
// answers no challenge.
'use strict'
const crypto = require('crypto')
const net = require('net')
const AirPlay = require('airplay-protocol')

const port = Number(process.argv[2])
const passcode = process.argv[3]
const print = (what, value) => console.log(JSON.stringify(Object.assign({ what }, value)))
setTimeout(() => { print('timeout', {}); process.exit(2) }, 20000).unref()

// The head of the first message in `data` and the whole message's length, or null while it has
// not all come.
function message (data) {
  const end = data.indexOf('\r\n\r\n')
  if (end < 0) return null
  const head = data.subarray(0, end + 4).toString('latin1')
  const length = head.match(/\r\ncontent-length:\s*(\d+)/i)
  const size = end + 4 + (length ? Number(length[1]) : 0)
  return data.length < size ? null : { head, size }
}

function answer (challenge, method, uri) {
  const md5 = (text) => crypto.createHash('md5').update(text).digest('hex')
  const field = (name) => (challenge.match(new RegExp(name + '="([^"]*)"')) || [])[1] || ''
  const realm = field('realm')
  const nonce = field('nonce')
  return 'Authorization: Digest username="AirPlay", realm="' + realm + '", nonce="' + nonce +
    '", uri="' + uri + '", response="' +
    md5(md5('AirPlay:' + realm + ':' + passcode) + ':' + nonce + ':' + md5(method + ':' + uri)) +
    '"\r\n'
}

// One client connection through the relay: its requests go up one at a time (the client waits
// for each answer), and once a switch is answered 101 both ways pass untouched.
function relayConnection (client) {
  const up = net.connect(port, '127.0.0.1')
  let fromClient = Buffer.alloc(0)
  let fromReceiver = Buffer.alloc(0)
  let asked = null // the request in flight, and whether its challenge was answered
  let switched = false
  const pump = () => {
    if (switched || asked) return
    const m = message(fromClient)
    if (!m) return
    asked = { bytes: fromClient.subarray(0, m.size), answered: false }
    fromClient = fromClient.subarray(m.size)
    up.write(asked.bytes)
  }
  client.on('data', (d) => {
    if (switched) return up.write(d)
    fromClient = Buffer.concat([fromClient, d])
    pump()
  })
  up.on('data', (d) => {
    if (switched) return client.write(d)
    fromReceiver = Buffer.concat([fromReceiver, d])
    for (let m = message(fromReceiver); m && asked; m = message(fromReceiver)) {
      const reply = fromReceiver.subarray(0, m.size)
      fromReceiver = fromReceiver.subarray(m.size)
      const challenge = / 401 /.test(m.head.split('\r\n')[0]) &&
        (m.head.match(/\r\nWWW-Authenticate: ([^\r]*)/i) || [])[1]
      if (challenge && !asked.answered) {
        const text = asked.bytes.toString('latin1')
        const line = text.indexOf('\r\n') + 2
        const [method, uri] = text.split(' ')
        asked.answered = true
        up.write(Buffer.concat([asked.bytes.subarray(0, line),
          Buffer.from(answer(challenge, method, uri), 'latin1'), asked.bytes.subarray(line)]))
        continue
      }
      client.write(reply)
      asked = null
      if (/^HTTP\/1\.1 101 /.test(m.head)) {
        switched = true
        if (fromReceiver.length) client.write(fromReceiver)
        if (fromClient.length) up.write(fromClient)
        return
      }
      pump()
    }
  })
  const end = () => { client.destroy(); up.destroy() }
  client.on('error', end).on('close', end)
  up.on('error', end).on('close', end)
}

function relay () {
  return new Promise((resolve) => {
    const server = net.createServer(relayConnection)
    server.listen(0, '127.0.0.1', () => resolve(server.address().port))
  })
}

;(async () => {
  const client = new AirPlay('127.0.0.1', passcode ? await relay() : port)
  let sawLoading = null
  const loading = new Promise((resolve) => { sawLoading = resolve })
  client.on('event', (e) => { print('event', { state: e.state, category: e.category, sessionID: e.sessionID }); if (e.state === 'loading') sawLoading() })
  client.on('error', (e) => print('error', { message: String(e) }))

  const step = (name, run) => new Promise((resolve) => run((err, res, body) => {
    print(name, { status: res ? res.statusCode : 0, error: err ? String(err) : null, body: body && !Buffer.isBuffer(body) ? body : null })
    resolve()
  }))

  await step('server-info', (cb) => client.serverInfo(cb))
  await step('play', (cb) => client.play('http://127.0.0.1:9/movie.mp4', 0.25, cb))
  await Promise.race([loading, new Promise((resolve) => setTimeout(resolve, 5000))])
  await step('scrub-set', (cb) => client.scrub(30, cb))
  await step('scrub-get', (cb) => client.scrub(cb))
  await step('rate', (cb) => client.rate(1, cb))
  await step('playback-info', (cb) => client.playbackInfo(cb))
  await step('stop', (cb) => client.stop(cb))
  client.destroy()
  print('done', {})
  process.exit(0)
})()
